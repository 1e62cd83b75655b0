// The panel's listening sockets (plain HTTP, HTTPS) and every connection they accepted, on one
// io_context. Connections that are not streams are capped in all and per peer address, so
// that one host's slow or idle connections cannot take the panel from the others: beyond its
// cap a peer's new connection waits, unread, for one of its own to finish, and is closed when
// that takes longer than a request may. A stream counts against the event streams' own cap
// instead (see EventFeed). Everything here runs on the io_context's thread, stop() included
// (post it there).
#pragma once

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/ssl/context.hpp>
#include <asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "connection.hpp"

namespace qevad::http {

struct ListenerLimits {
  std::size_t connections = 256;  // requests being read or answered, idle keep-alive
  std::size_t per_peer = 16;      // the same, from one address
};

class Listener {
 public:
  Listener(asio::io_context& io, ListenerLimits limits, ConnectionLimits connection_limits,
           Handler handler);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Binds `endpoint` and accepts on it: with `tls`, every connection starts with its handshake;
  // with `loopback_only`, peers other than 127.0.0.1 and ::1 are closed at once. Call before
  // the io_context runs or on its thread. @return the address bound (port 0 picks one). Throws
  // std::runtime_error naming the address when it cannot be bound.
  asio::ip::tcp::endpoint listen(const asio::ip::tcp::endpoint& endpoint,
                                 std::shared_ptr<asio::ssl::context> tls = nullptr,
                                 bool loopback_only = false);
  // The TLS context for the connections the TLS listeners accept from now on; each connection
  // holds the one it was accepted with.
  void use_tls(const std::shared_ptr<asio::ssl::context>& tls);
  // Closes the listeners and every connection, streams too.
  void stop();

  std::size_t connections() const { return connections_.size(); }

 private:
  struct Socket {
    asio::ip::tcp::acceptor acceptor;
    std::shared_ptr<asio::ssl::context> tls;
    bool loopback_only;
  };
  using Clock = std::chrono::steady_clock;
  struct Waiting {
    asio::ip::tcp::socket socket;
    Socket* listener;
    Clock::time_point since;
  };
  static bool loopback(const asio::ip::address& address);
  void accept(Socket& socket);
  void admit(Socket& socket, asio::ip::tcp::socket peer);
  void open(Socket& socket, asio::ip::tcp::socket peer, const asio::ip::tcp::endpoint& remote);
  void release(const asio::ip::address& address);
  void sweep();

  asio::io_context& io_;
  ListenerLimits limits_;
  ConnectionLimits connection_limits_;
  Handler handler_;
  asio::steady_timer retry_;
  std::vector<std::unique_ptr<Socket>> sockets_;
  std::set<std::shared_ptr<Connection>> connections_;
  std::map<asio::ip::address, std::size_t> per_peer_;  // connections not streaming, by address
  std::size_t counted_ = 0;                            // their total
  // Connections beyond a peer's cap, not read yet, until one of its own finishes; at most
  // `connections` of them, each for at most a request's time.
  std::map<asio::ip::address, std::deque<Waiting>> waiting_;
  std::size_t waiting_count_ = 0;
  asio::steady_timer sweep_;
  bool sweeping_ = false;
  bool stopped_ = false;
};

}  // namespace qevad::http
