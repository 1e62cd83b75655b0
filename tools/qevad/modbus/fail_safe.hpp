// Fail-safe outputs, as PLC I/O modules have them: when no request has arrived for a
// configured time, or the last client went away, the configured outputs are set to their
// configured values, the log says so and the daemon_flags register shows it. Nothing is
// restored automatically: the flag stays until a client writes the outputs again.
#pragma once

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include <string>

#include "board_owner.hpp"
#include "config.hpp"
#include "modbus/statistics.hpp"

namespace qevad::modbus {

class FailSafe {
 public:
  // Throws ConfigError when an output channel is not on this board.
  FailSafe(asio::io_context& io, BoardOwner& board, Statistics& statistics,
           const ModbusConfig::FailSafe& config, const std::string& config_file);
  void request_arrived();
  void outputs_written();
  void last_client_left();
  void reload(const ModbusConfig::FailSafe& config, const std::string& config_file);
  void stop();

 private:
  void arm();
  void apply(const std::string& reason);
  static void check(const ModbusConfig::FailSafe& config, const Identity& identity,
                    const std::string& file);

  asio::steady_timer timer_;
  BoardOwner& board_;
  Statistics& statistics_;
  ModbusConfig::FailSafe config_;
  bool applied_ = false;  // since the last request
  bool stopped_ = false;
};

}  // namespace qevad::modbus
