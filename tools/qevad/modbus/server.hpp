// The Modbus TCP server: the listener, the connections with their buffers and time-outs, the
// allow-list and the connection cap, on the daemon's io_context. Each complete frame is decoded
// by the codec and served through the register map and the core, one at a time per connection and
// in arrival order; between two requests of one connection every other connection gets its turn, so
// a slow or flooding client delays another by at most one board request.
#pragma once

#include <asio/ip/tcp.hpp>

#include <memory>
#include <set>
#include <string>

#include "front_end.hpp"
#include "modbus/fail_safe.hpp"
#include "modbus/request_handler.hpp"
#include "modbus/statistics.hpp"

namespace qevad::modbus {

class Server final : public FrontEnd {
 public:
  // Checks what depends on the board (the fail-safe outputs); throws ConfigError.
  Server(Context& context, const Config& config);
  ~Server() override;
  void start() override;
  void stop() override;
  void check(const Config& next) override;
  void reload(const Config& next) override;
  std::string describe() const override;

  const Statistics& statistics() const { return statistics_; }

 private:
  class Connection;
  friend class Connection;

  void accept();
  bool admitted(const asio::ip::tcp::endpoint& peer) const;
  void closed(const std::shared_ptr<Connection>& connection);

  Context& context_;
  ModbusConfig config_;
  Settings settings_;
  Statistics statistics_;
  FailSafe fail_safe_;
  asio::ip::tcp::acceptor acceptor_;
  std::string bound_;
  std::set<std::shared_ptr<Connection>> connections_;
  bool stopping_ = false;
};

}  // namespace qevad::modbus
