#include "listener.hpp"

#include <algorithm>
#include <stdexcept>

#include "log.hpp"

namespace qevad::http {

std::string endpoint_text(const asio::ip::tcp::endpoint& endpoint) {
  const std::string address = endpoint.address().to_string();
  return (endpoint.address().is_v6() ? "[" + address + "]" : address) + ":" +
         std::to_string(endpoint.port());
}

Listener::Listener(asio::io_context& io, ListenerLimits limits, ConnectionLimits connection_limits,
                   Handler handler)
    : io_(io),
      limits_(limits),
      connection_limits_(std::move(connection_limits)),
      handler_(std::move(handler)),
      retry_(io) {}

Listener::~Listener() { stop(); }

asio::ip::tcp::endpoint Listener::listen(const asio::ip::tcp::endpoint& endpoint,
                                         asio::ssl::context* tls, bool loopback_only) {
  auto socket = std::make_unique<Socket>(Socket{asio::ip::tcp::acceptor(io_), tls, loopback_only});
  asio::ip::tcp::acceptor& acceptor = socket->acceptor;
  std::error_code error;
  acceptor.open(endpoint.protocol(), error);
  if (!error) acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true), error);
  if (!error && endpoint.address().is_v6()) acceptor.set_option(asio::ip::v6_only(true), error);
  if (!error) acceptor.bind(endpoint, error);
  if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error)
    throw std::runtime_error("http: cannot listen on " + endpoint_text(endpoint) + ": " +
                             error.message());
  const asio::ip::tcp::endpoint bound = acceptor.local_endpoint();
  sockets_.push_back(std::move(socket));
  stopped_ = false;
  accept(*sockets_.back());
  return bound;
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

void Listener::admit(Socket& socket, asio::ip::tcp::socket peer) {
  std::error_code error;
  const asio::ip::tcp::endpoint remote = peer.remote_endpoint(error);
  if (error) return;  // gone already
  const asio::ip::address address = remote.address();
  const char* refusal = nullptr;
  if (socket.loopback_only && !address.is_loopback() &&
      !(address.is_v6() && address.to_v6().is_v4_mapped() &&
        asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).is_loopback()))
    refusal = "plain HTTP is served to this host only while HTTPS is on";
  else if (counted_ >= limits_.connections)
    refusal = "too many connections";
  else if (per_peer_[address] >= limits_.per_peer)
    refusal = "too many connections from this address";
  if (refusal) {
    if (per_peer_[address] == 0) per_peer_.erase(address);
    log::debug("http: " + endpoint_text(remote) + " refused: " + refusal);
    peer.close(error);
    return;
  }
  peer.set_option(asio::ip::tcp::no_delay(true), error);
  ++per_peer_[address];
  ++counted_;
  Peer who{address, endpoint_text(remote), nullptr};
  std::unique_ptr<Transport> transport =
      socket.tls ? tls_transport(std::move(peer), *socket.tls) : plain_transport(std::move(peer));
  // A connection leaves the caps' count when it becomes a stream or closes, whichever is first.
  auto uncount = [this](Connection& connection) {
    const auto found = per_peer_.find(connection.peer().address);
    if (found == per_peer_.end()) return;
    --counted_;
    if (--found->second == 0) per_peer_.erase(found);
  };
  ConnectionEvents events;
  events.streaming = uncount;
  events.closed = [this, uncount](Connection& connection) {
    if (!connection.streaming()) uncount(connection);
    const auto found = std::find_if(connections_.begin(), connections_.end(),
                                    [&](const auto& held) { return held.get() == &connection; });
    if (found != connections_.end()) connections_.erase(found);
  };
  auto connection = std::make_shared<Connection>(std::move(transport), std::move(who),
                                                 connection_limits_, handler_, std::move(events));
  connections_.insert(connection);
  connection->start();
}

void Listener::stop() {
  stopped_ = true;
  std::error_code ignored;
  retry_.cancel();
  for (const auto& socket : sockets_) socket->acceptor.close(ignored);
  sockets_.clear();
  // Each close removes its connection from the set.
  const std::set<std::shared_ptr<Connection>> open = std::move(connections_);
  connections_.clear();
  for (const auto& connection : open) connection->close();
  per_peer_.clear();
  counted_ = 0;
}

}  // namespace qevad::http
