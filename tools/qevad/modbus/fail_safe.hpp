// Fail-safe outputs, as PLC I/O modules have them: when no request has arrived for a
// configured time, or the last client went away, the configured outputs are set to their
// configured values (one batch through the core, so they change together), the log says so and
// the daemon_flags register shows it once they are applied. A failed attempt is logged as an
// error and retried at the poll interval until it succeeds or a request arrives. Nothing is
// restored automatically: the flag stays until a client writes the outputs again.
#pragma once

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include <chrono>
#include <string>

#include "config.hpp"
#include "core/board_core.hpp"
#include "modbus/statistics.hpp"

namespace qevad::modbus {

class FailSafe {
 public:
  // Throws ConfigError when an output channel is not on this board.
  FailSafe(asio::io_context& io, BoardCore& core, Statistics& statistics, const Config& config);
  // The check of a configuration against the board, for start and SIGHUP; throws ConfigError.
  static void check(const Config& config, const Identity& identity);
  void request_arrived();
  void outputs_written();
  void last_client_left();
  // Takes a configuration check() accepted.
  void reload(const Config& config);
  void stop();

 private:
  void arm();
  void apply(const std::string& reason);
  void attempt();

  asio::steady_timer timer_;
  asio::steady_timer retry_;
  BoardCore& core_;
  Statistics& statistics_;
  ModbusConfig::FailSafe config_;
  std::chrono::milliseconds retry_interval_;
  std::string reason_;
  bool applied_ = false;   // since the last request
  bool retrying_ = false;  // an attempt failed; the next one is due
  bool stopped_ = false;
};

}  // namespace qevad::modbus
