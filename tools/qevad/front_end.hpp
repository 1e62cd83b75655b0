// A front end of the daemon: one protocol (Modbus TCP, HTTP + SSE, MQTT, Sparkplug) turned into
// commands and reads on the board core, and the core's snapshots and results turned back into
// the protocol. main.cpp makes each enabled one, starts it after the board is open, hands it a
// new configuration on SIGHUP and stops it before the board is closed.
#pragma once

#include <asio/io_context.hpp>

#include <string>

#include "config.hpp"
#include "core/board_core.hpp"

namespace qevad {

// What every front end is given. `io` is the daemon's one io_context, run by the main thread:
// do socket work on it, or run a thread of your own and only call the core from it.
struct Context {
  asio::io_context& io;
  BoardCore& core;
};

class FrontEnd {
 public:
  virtual ~FrontEnd() = default;
  // Binds and starts serving; throws std::runtime_error with a sentence for the log when it
  // cannot (the daemon then exits 71), ConfigError for a configuration fault (exit 78).
  virtual void start() = 0;
  // Closes every listener and connection; the io_context may still run afterwards.
  virtual void stop() = 0;
  // SIGHUP, first step: checks whatever `next` needs beyond the file's own checks (the board's
  // channels, secrets to read) and keeps what it prepared for reload(); throws ConfigError and
  // changes nothing that runs. Every front end's check() passes before any reload() is called.
  virtual void check(const Config& next) { static_cast<void>(next); }
  // SIGHUP, second step: takes the configuration check() accepted; must not fail. A file that
  // changes what is fixed at start (config/start_only.hpp: which front ends run, where they
  // listen) is refused before check(), so neither sees it.
  virtual void reload(const Config& next) = 0;
  // A short text for the service status line ("modbus 127.0.0.1:502").
  virtual std::string describe() const = 0;
};

}  // namespace qevad
