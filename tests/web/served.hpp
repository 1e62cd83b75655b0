// A listener of the panel's server layer on 127.0.0.1 for tests, on an io_context thread of its
// own, and blocking loopback clients with receive time-outs, so that no test waits unbounded.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/post.hpp>

#include <atomic>
#include <cerrno>
#include <future>
#include <optional>
#include <thread>
#include <utility>

#include "event_feed.hpp"
#include "listener.hpp"

namespace qevad::http::loopback {

// A client socket from `source` (any 127.0.0.0/8 address) to the listener.
class Client {
 public:
  Client(std::uint16_t port, const char* source = "127.0.0.1") {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    const timeval timeout{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = asio::ip::make_address_v4(source).to_uint() == 0
                               ? 0
                               : htonl(asio::ip::make_address_v4(source).to_uint());
    ::bind(fd_, reinterpret_cast<const sockaddr*>(&from), sizeof from);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
  }
  ~Client() { ::close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return connected_; }
  // False once the server has closed (or reset) the connection.
  bool send(std::string_view bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }
  // Everything until the server closes, or the receive time-out.
  std::string read_all() {
    std::string all;
    char chunk[4096];
    for (;;) {
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return all;
      all.append(chunk, static_cast<std::size_t>(n));
    }
  }
  // What arrives until `marker` has (the text up to its end; what follows stays for the next
  // call), or everything before the time-out.
  std::string read_until(std::string_view marker) {
    char chunk[4096];
    for (;;) {
      if (const auto at = pending_.find(marker); at != std::string::npos) {
        std::string some = pending_.substr(0, at + marker.size());
        pending_.erase(0, at + marker.size());
        return some;
      }
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return std::exchange(pending_, {});
      pending_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  // Whether the server closed (or reset) the connection within the receive time-out.
  bool closed_by_server() {
    char byte;
    const ssize_t n = ::recv(fd_, &byte, 1, 0);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string pending_;
};

inline std::size_t occurrences(const std::string& text, std::string_view what) {
  std::size_t count = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

// A listener on 127.0.0.1, port 0 (with `tls`, a TLS one), that answers every request with its
// method, path and body, and /stream with a stream handed to the feed.
class Served : public ::testing::Test {
 protected:
  void serve(ListenerLimits limits = {}, ConnectionLimits connection = {},
             EventFeed::Timing timing = {std::chrono::milliseconds(0), std::chrono::seconds(10)},
             std::shared_ptr<asio::ssl::context> tls = nullptr) {
    connection.request.body = 64;
    feed_ = std::make_unique<EventFeed>(io_.get_executor(), timing, 4);
    listener_ = std::make_unique<Listener>(
        io_, limits, connection, [this](const Request& request, const Peer&) {
          ++handled_;
          if (request.path() == "/stream") {
            Reply reply;
            reply.content_type = "text/event-stream";
            reply.stream = [this](const std::shared_ptr<Connection>& stream) {
              feed_->add(stream);
            };
            return reply;
          }
          Reply reply;
          reply.content_type = "text/plain";
          reply.body = request.method + " " + request.path() + " " + request.body;
          return reply;
        });
    port_ = listener_->listen({asio::ip::make_address("127.0.0.1"), 0}, std::move(tls)).port();
    thread_ = std::thread([this] { io_.run(); });
  }

  // Runs `f` on the io_context's thread and waits for it.
  template <class F>
  auto on_io(F f) {
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto result = task.get_future();
    asio::post(io_, std::move(task));
    return result.get();
  }

  void TearDown() override {
    if (!listener_) return;
    asio::post(io_, [this] {
      feed_->stop();
      listener_->stop();
    });
    work_.reset();
    thread_.join();
  }

  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{
      asio::make_work_guard(io_)};
  std::unique_ptr<EventFeed> feed_;
  std::unique_ptr<Listener> listener_;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<int> handled_{0};
};

}  // namespace qevad::http::loopback
