// The Modbus TCP server: the listeners, the connections with their buffers and time-outs, the
// allow-list and the connection caps, on the daemon's io_context. Beside the plain listener
// there may be a secure one (Modbus/TCP Security, [mbaps]): the same connections inside mutual
// TLS, each request first checked against the role of the client's certificate. Each complete
// frame is decoded by the codec and served through the register map and the core, one at a
// time per connection and in arrival order; between two requests of one connection every other
// connection gets its turn, so a slow or flooding client delays another by at most one board
// request (or one TLS handshake).
#pragma once

#include <asio/ip/tcp.hpp>

#include <memory>
#include <set>
#include <string>

#include "front_end.hpp"
#include "modbus/fail_safe.hpp"
#include "modbus/request_handler.hpp"
#include "modbus/statistics.hpp"
#include "tls/server_context.hpp"

namespace qevad::modbus {

class Server final : public FrontEnd {
 public:
  // Checks what depends on the board (the fail-safe outputs); throws ConfigError.
  Server(Context& context, const Config& config);
  ~Server() override;  // NOLINT(bugprone-exception-escape): see the definition
  void start() override;
  void stop() override;
  void check(const Config& next) override;
  void reload(const Config& next) override;
  std::string describe() const override;

  const Statistics& statistics() const { return statistics_; }

 private:
  class Connection;
  friend class Connection;
  struct Listener {
    asio::ip::tcp::acceptor acceptor;
    std::string bound;
    unsigned open = 0;  // its connections, handshakes under way included
  };

  void listen(Listener& listener, const std::string& host, std::uint16_t port, const char* name);
  void accept(Listener& listener);
  bool admitted(const asio::ip::tcp::endpoint& peer) const;
  void closed(const std::shared_ptr<Connection>& connection);
  tls::Context make_tls_context(const Config& config) const;

  Context& context_;
  ModbusConfig config_;
  MbapsConfig mbaps_;
  TlsConfig tls_;
  Roles roles_;
  std::uint64_t roles_generation_ = 1;  // counts reloads, for the sessions' cached rights
  Settings settings_;
  Settings secure_settings_;
  Statistics statistics_;
  FailSafe fail_safe_;
  Listener plain_;
  Listener secure_;
  // New sessions get the newest; each keeps the one it was accepted with (OpenSSL's reference).
  tls::Context tls_context_;
  tls::Context checked_tls_context_;  // check() made it for reload()
  std::set<std::shared_ptr<Connection>> connections_;
  bool stopping_ = false;
};

}  // namespace qevad::modbus
