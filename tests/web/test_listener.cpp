// The panel's server layer on loopback sockets, without the board: pipelined requests, the caps
// on header lines and on connections per peer, the whole-request deadline, streams, and a stop
// that cannot race the start.
#include "served.hpp"

namespace qevad::http {
namespace {

using namespace std::chrono_literals;
using loopback::Client;
using loopback::occurrences;
using loopback::Served;

TEST_F(Served, PipelinedRequestsAreAnsweredInOrder) {
  serve();
  Client client(port_);
  ASSERT_TRUE(
      client.send("GET /one HTTP/1.1\r\nHost: a\r\n\r\n"
                  "POST /two HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\n\r\nhi"
                  "GET /three HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"
                  "GET /never HTTP/1.1\r\nHost: a\r\n\r\n"));
  const std::string replies = client.read_all();
  const auto one = replies.find("GET /one ");
  const auto two = replies.find("POST /two hi");
  const auto three = replies.find("GET /three ");
  ASSERT_NE(one, std::string::npos) << replies;
  ASSERT_NE(two, std::string::npos) << replies;
  ASSERT_NE(three, std::string::npos) << replies;
  EXPECT_LT(one, two);
  EXPECT_LT(two, three);
  EXPECT_EQ(occurrences(replies, "HTTP/1.1 200 OK"), 3U) << "nothing after Connection: close";
  EXPECT_EQ(handled_, 3);
}

TEST_F(Served, EndlessHeaderLinesAreRefusedAndTheConnectionDropped) {
  serve();
  Client client(port_);
  // Far more than the caps allow: the refusal comes long before the end, and the connection
  // goes, whatever the peer goes on sending.
  std::thread flood([&] {
    if (!client.send("GET / HTTP/1.1\r\nHost: a\r\n")) return;
    for (int n = 0; n < 100000; ++n)
      if (!client.send("X-Endless: " + std::to_string(n) + "\r\n")) return;
  });
  EXPECT_TRUE(client.read_until("\r\n").starts_with("HTTP/1.1 431 "));
  flood.join();
  for (int wait = 0; wait < 300 && on_io([this] { return listener_->connections(); }) > 0; ++wait)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(on_io([this] { return listener_->connections(); }), 0U);
  EXPECT_EQ(handled_, 0);
}

TEST_F(Served, TooManyHeaderLinesGet431) {
  serve();
  Client client(port_);
  std::string request = "GET / HTTP/1.1\r\nHost: a\r\n";
  for (int n = 0; n < 70; ++n) request += "X-" + std::to_string(n) + ": 1\r\n";
  ASSERT_TRUE(client.send(request + "\r\n"));
  const std::string reply = client.read_all();
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 431 ")) << reply;
  EXPECT_NE(reply.find("Connection: close"), std::string::npos);
}

TEST_F(Served, ARequestDribbledPastItsDeadlineGets408AndIsClosed) {
  ConnectionLimits limits;
  limits.request_time = 300ms;
  serve({}, limits);
  Client client(port_);
  const auto start = std::chrono::steady_clock::now();
  // One byte every 50 ms never completes the request; each byte alone is in time.
  std::string reply;
  for (const char byte :
       std::string("GET / HTTP/1.1\r\nHost: a\r\nX-Slow: ") + std::string(200, 's')) {
    if (!client.send(std::string_view(&byte, 1))) break;
    std::this_thread::sleep_for(50ms);
    if (std::chrono::steady_clock::now() - start > 3s) break;
  }
  reply = client.read_all();
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 408 ")) << reply;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_EQ(handled_, 0);
}

TEST_F(Served, OnePeersConnectionsAreCappedWhileOthersAreServed) {
  ConnectionLimits limits;
  limits.request_time = 500ms;
  serve({.connections = 16, .per_peer = 3}, limits);
  std::vector<std::unique_ptr<Client>> slow;
  for (int n = 0; n < 3; ++n) {
    slow.push_back(std::make_unique<Client>(port_, "127.0.0.2"));
    ASSERT_TRUE(slow.back()->send("G"));
  }
  while (on_io([this] { return listener_->connections(); }) < 3) std::this_thread::sleep_for(1ms);
  // The fourth from that address waits, unread, and is closed when its time is up; another
  // address is served meanwhile.
  Client over(port_, "127.0.0.2");
  ASSERT_TRUE(over.send("GET /over HTTP/1.1\r\nHost: a\r\n\r\n"));
  Client other(port_, "127.0.0.1");
  ASSERT_TRUE(other.send("GET /probe HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"));
  EXPECT_NE(other.read_all().find("GET /probe"), std::string::npos);
  EXPECT_EQ(over.read_all().find("GET /over"), std::string::npos);
  EXPECT_EQ(handled_, 1);
}

TEST_F(Served, ABurstFromOnePeerWaitsForItsTurnInsteadOfBeingRefused) {
  serve({.connections = 16, .per_peer = 2});
  std::vector<std::unique_ptr<Client>> burst;
  for (int n = 0; n < 8; ++n) {
    burst.push_back(std::make_unique<Client>(port_));
    ASSERT_TRUE(burst.back()->send("GET /" + std::to_string(n) +
                                   " HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"));
  }
  for (int n = 0; n < 8; ++n)
    EXPECT_NE(burst[n]->read_all().find("GET /" + std::to_string(n)), std::string::npos) << n;
}

TEST_F(Served, AStreamHasNoLengthAndNoChunksAndEndsWithTheConnection) {
  serve();
  on_io([this] {
    feed_->replace({{"n", 0}});
    return 0;
  });
  for (const char* version : {"1.0", "1.1"}) {
    Client client(port_);
    ASSERT_TRUE(client.send(std::string("GET /stream HTTP/") + version + "\r\nHost: a\r\n\r\n"));
    const std::string all = client.read_until("event: snapshot");
    EXPECT_TRUE(all.starts_with("HTTP/1.1 200 OK\r\n")) << all;
    EXPECT_EQ(all.find("Content-Length"), std::string::npos) << version;
    EXPECT_EQ(all.find("Transfer-Encoding"), std::string::npos) << version;
    EXPECT_NE(all.find("Connection: close"), std::string::npos) << version;
  }
  // Streams are not counted against the per-peer cap of request connections.
  EXPECT_EQ(on_io([this] { return feed_->streams(); }), 2U);
}

TEST_F(Served, AReplacedTlsContextGoesWithTheLastConnectionThatUsesIt) {
  // No certificate is needed: the connection holds its context from the accept on, while its
  // handshake waits for a ClientHello that never comes.
  auto first = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  const std::weak_ptr<asio::ssl::context> watched = first;
  serve({}, {}, {std::chrono::milliseconds(0), std::chrono::seconds(10)}, first);
  const auto connections = [this] { return on_io([this] { return listener_->connections(); }); };
  {
    Client client(port_);
    for (int wait = 0; wait < 300 && connections() == 0; ++wait) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(connections(), 1U);
    on_io([&] {
      listener_->use_tls(std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server));
      return 0;
    });
    first.reset();
    EXPECT_FALSE(watched.expired()) << "gone while a connection uses it";
  }
  for (int wait = 0; wait < 300 && !watched.expired(); ++wait) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(watched.expired()) << "kept after its last connection ended";
  EXPECT_EQ(connections(), 0U);
}

TEST(ListenerStop, PostedBeforeTheThreadRunsStillEndsEverything) {
  // The stop is queued before the io_context's thread has even started: it runs first, and
  // run() returns, however late the thread starts.
  asio::io_context io;
  Listener listener(io, {}, {}, [](const Request&, const Peer&) { return Reply{}; });
  const auto port = listener.listen({asio::ip::make_address("127.0.0.1"), 0}).port();
  Client client(port);
  asio::post(io, [&] { listener.stop(); });
  std::thread late([&] {
    std::this_thread::sleep_for(300ms);
    io.run();
  });
  late.join();
  EXPECT_TRUE(client.closed_by_server());
}

}  // namespace
}  // namespace qevad::http
