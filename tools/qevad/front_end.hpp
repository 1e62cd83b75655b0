// A front end of the daemon: one protocol (Modbus TCP, HTTP + SSE, MQTT) turned into calls on
// the board owner. main.cpp makes each enabled one, starts it after the board is open, hands it
// a new configuration on SIGHUP and stops it before the board is closed.
#pragma once

#include <asio/io_context.hpp>

#include <string>

#include "board_owner.hpp"
#include "config.hpp"

namespace qevad {

// What every front end is given. `io` is the daemon's one io_context, run by the main thread:
// do socket work on it, or run a thread of your own and only call the board owner from it.
struct Context {
  asio::io_context& io;
  BoardOwner& board;
};

class FrontEnd {
 public:
  virtual ~FrontEnd() = default;
  // Binds and starts serving; throws std::runtime_error with a sentence for the log when it
  // cannot (the daemon then exits).
  virtual void start() = 0;
  // Closes every listener and connection; the io_context may still run afterwards.
  virtual void stop() = 0;
  // Takes a new configuration (SIGHUP); what cannot change while running (the listening
  // address) is logged as needing a restart.
  virtual void reload(const Config& config) = 0;
  // A short text for the service status line ("modbus 127.0.0.1:502").
  virtual std::string describe() const = 0;
};

}  // namespace qevad
