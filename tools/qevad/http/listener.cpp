/*
 * Accepts TCP connections on one or more sockets and caps how many are served at once, in total
 * and per address. accept() hands each new peer to admit(), which refuses it, queues it in
 * waiting_ or passes it to open(). open() counts the connection and starts it; when it becomes a
 * stream or closes, release() gives its place back and turns to the next queued peer of that
 * address. sweep() closes peers that have queued too long. stop() ends all of this, and a later
 * listen() can begin again.
 */
#include "listener.hpp"

#include <algorithm>
#include <asio/post.hpp>

#include <stdexcept>

#include "endpoint_text.hpp"
#include "log.hpp"

namespace qevad::http {

Listener::Listener(asio::io_context& io, ListenerLimits limits, ConnectionLimits connection_limits,
                   Handler handler)
    : io_(io),
      limits_(limits),
      connection_limits_(std::move(connection_limits)),
      handler_(std::move(handler)),
      retry_(io),
      sweep_(io) {}

Listener::~Listener() {
  try {
    stop();
  } catch (...) {  // NOLINT(bugprone-empty-catch): a destructor ends what it can
  }
}

asio::ip::tcp::endpoint Listener::listen(const asio::ip::tcp::endpoint& endpoint,
                                         std::shared_ptr<asio::ssl::context> tls,
                                         bool loopback_only) {
  // Held by pointer, because accept() and the waiting peers keep references to the Socket that
  // must survive growth of sockets_.
  auto socket =
      std::make_unique<Socket>(Socket{asio::ip::tcp::acceptor(io_), std::move(tls), loopback_only});
  asio::ip::tcp::acceptor& acceptor = socket->acceptor;
  std::error_code error;
  acceptor.open(endpoint.protocol(), error);
  // Lets the port be bound again while connections of an earlier run linger in TIME_WAIT.
  if (!error) acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true), error);
  // An IPv6 socket that also took IPv4 could clash with a separate IPv4 listener on the same port.
  if (!error && endpoint.address().is_v6()) acceptor.set_option(asio::ip::v6_only(true), error);
  if (!error) acceptor.bind(endpoint, error);
  if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
  // Each step runs only while `error` is clear, so this reports the first failure. The socket is
  // not in sockets_ yet and closes as it goes out of scope.
  if (error)
    throw std::runtime_error("http: cannot listen on " + endpoint_text(endpoint) + ": " +
                             error.message());
  asio::ip::tcp::endpoint bound = acceptor.local_endpoint();
  sockets_.push_back(std::move(socket));
  // Clears the mark of an earlier stop(); while it is set, accept's handler would return without
  // accepting again.
  stopped_ = false;
  accept(*sockets_.back());
  return bound;
}

void Listener::use_tls(const std::shared_ptr<asio::ssl::context>& tls) {
  // A plain socket must keep its null context, since open() chooses the transport by it.
  for (const auto& socket : sockets_)
    if (socket->tls != nullptr) socket->tls = tls;
}

void Listener::accept(Socket& socket) {
  socket.acceptor.async_accept(
      [this, &socket](const std::error_code& error, asio::ip::tcp::socket peer) {
        // Aborted: the listener may be gone already.
        if (error == asio::error::operation_aborted || stopped_) return;
        if (error) {
          // Out of descriptors, say: wait a little rather than spin on the failing accept.
          log::warning("http: accept failed: " + error.message());
          retry_.expires_after(std::chrono::milliseconds(100));
          retry_.async_wait([this, &socket](const std::error_code& waited) {
            if (!waited && !stopped_) accept(socket);
          });
          return;
        }
        admit(socket, std::move(peer));
        accept(socket);
      });
}

// This host's own addresses as a browser on it uses them.
bool Listener::loopback(const asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    return loopback(asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()));
  return address == asio::ip::address_v4::loopback() || address == asio::ip::address_v6::loopback();
}

void Listener::admit(Socket& socket, asio::ip::tcp::socket peer) {
  std::error_code error;
  const asio::ip::tcp::endpoint remote = peer.remote_endpoint(error);
  if (error) return;  // gone already
  const asio::ip::address address = remote.address();
  const char* refusal = nullptr;
  // The per-address cap is checked last, so a peer queues only if it passes the other two checks.
  if (socket.loopback_only && !loopback(address)) {
    refusal = "plain HTTP is served to this host only while HTTPS is on";
  } else if (counted_ >= limits_.connections) {
    refusal = "too many connections";
  } else if (const auto found = per_peer_.find(address);
             found != per_peer_.end() && found->second >= limits_.per_peer) {
    // A burst from one host (a page opening its stream and requests at once) waits for its
    // own connections to finish; a host that holds them open gets nothing more.
    if (waiting_count_ < limits_.connections) {
      // With the default per_peer of 16, a 17th connection from one address lands here. Its
      // listener goes along because open() needs that socket's TLS context.
      waiting_[address].push_back({std::move(peer), &socket, Clock::now()});
      ++waiting_count_;
      // One chain of waits serves all the queues; a second would set the same timer again and
      // cancel the first one's wait.
      if (!sweeping_) sweep();
      return;
    }
    refusal = "too many connections from this address";
  }
  if (refusal != nullptr) {
    log::debug("http: " + endpoint_text(remote) + " refused: " + refusal);
    peer.close(error);
    return;
  }
  open(socket, std::move(peer), remote);
}

void Listener::open(Socket& socket, asio::ip::tcp::socket peer,
                    const asio::ip::tcp::endpoint& remote) {
  std::error_code ignored;
  // Small writes such as single events then go out without waiting for earlier data to be
  // acknowledged. A failure costs only speed, so it is ignored.
  peer.set_option(asio::ip::tcp::no_delay(true), ignored);
  ++per_peer_[remote.address()];
  ++counted_;
  Peer who{remote.address(), endpoint_text(remote), nullptr};
  std::unique_ptr<Transport> transport;
  if (socket.tls != nullptr)
    transport = tls_transport(std::move(peer), socket.tls);
  else
    transport = plain_transport(std::move(peer));
  // A connection leaves the caps' count when it becomes a stream or closes, whichever is first.
  auto uncount = [this](Connection& connection) { release(connection.peer().address); };
  ConnectionEvents events;
  events.streaming = uncount;
  events.closed = [this, uncount](Connection& connection) {
    // A connection that became a stream has already given its place back; releasing it twice would
    // take a count from another connection of the same address.
    if (!connection.streaming()) uncount(connection);
    const auto found = std::find_if(connections_.begin(), connections_.end(),
                                    [&](const auto& held) { return held.get() == &connection; });
    // Comes last, since it may drop the last reference to the connection. During stop() the set
    // has been emptied and nothing is found.
    if (found != connections_.end()) connections_.erase(found);
  };
  auto connection = std::make_shared<Connection>(std::move(transport), std::move(who),
                                                 connection_limits_, handler_, std::move(events));
  // Held before start(), so that a close during start() finds the connection in the set.
  connections_.insert(connection);
  connection->start();
}

void Listener::release(const asio::ip::address& address) {
  // During stop() no waiting peer may take a freed place, and stop() resets the counts itself.
  if (stopped_) return;
  const auto found = per_peer_.find(address);
  if (found == per_peer_.end()) return;
  --counted_;
  // Addresses at zero leave the map, so it does not grow with every peer ever seen.
  if (--found->second == 0) per_peer_.erase(found);
  // The peer's next waiting connection takes the place.
  const auto queue = waiting_.find(address);
  if (queue == waiting_.end()) return;
  // A queue in the map is never empty: admit() adds to it as it creates it, and both this method
  // and sweep() erase it with its last entry.
  Waiting next = std::move(queue->second.front());
  queue->second.pop_front();
  --waiting_count_;
  if (queue->second.empty()) waiting_.erase(queue);
  std::error_code error;
  const asio::ip::tcp::endpoint remote = next.socket.remote_endpoint(error);
  if (error) return;
  // Posted: this runs inside the closing connection's own handler.
  asio::post(io_, [this, socket = next.listener,
                   peer = std::make_shared<asio::ip::tcp::socket>(std::move(next.socket)),
                   remote]() mutable {
    if (!stopped_) open(*socket, std::move(*peer), remote);
  });
}

// Closes connections that waited longer than a request may take.
void Listener::sweep() {
  sweeping_ = true;
  sweep_.expires_after(std::chrono::milliseconds(250));
  sweep_.async_wait([this](const std::error_code& error) {
    if (error || stopped_) return;
    // With a request_time of 10 s and the clock at 100 s, peers that have waited since before 90 s
    // are closed.
    const Clock::time_point oldest = Clock::now() - connection_limits_.request_time;
    for (auto queue = waiting_.begin(); queue != waiting_.end();) {
      auto& waiting = queue->second;
      // Peers are queued in order of arrival, so the first one young enough ends the search.
      while (!waiting.empty() && waiting.front().since < oldest) {
        std::error_code ignored;
        log::debug("http: " + queue->first.to_string() +
                   " refused: too many connections from this address");
        waiting.front().socket.close(ignored);
        waiting.pop_front();
        --waiting_count_;
      }
      queue = waiting.empty() ? waiting_.erase(queue) : std::next(queue);
    }
    // The chain of waits ends with the last waiting peer; admit() starts it again for the next.
    if (waiting_count_ == 0) {
      sweeping_ = false;
      return;
    }
    sweep();
  });
}

void Listener::stop() {
  // Set first, so that handlers run by the steps below, or already queued, see it and start
  // nothing new.
  stopped_ = true;
  std::error_code ignored;
  retry_.cancel();
  sweep_.cancel();
  sweeping_ = false;
  waiting_.clear();  // closes them
  waiting_count_ = 0;
  // Closing an acceptor completes its pending accept with operation_aborted, on which the handler
  // returns at once.
  for (const auto& socket : sockets_) socket->acceptor.close(ignored);
  sockets_.clear();
  // Each close removes its connection from the set.
  const std::set<std::shared_ptr<Connection>> open = std::move(connections_);
  // The loop below runs over the moved-out set, because a close that erased from the set being
  // walked would invalidate the iterator. That set also keeps each connection alive through its
  // close. A moved-from set has unspecified contents, hence the clear.
  connections_.clear();
  for (const auto& connection : open) connection->close();
  // release() returned early for the connections closed above, so their counts are still here to
  // be dropped.
  per_peer_.clear();
  counted_ = 0;
}

}  // namespace qevad::http
