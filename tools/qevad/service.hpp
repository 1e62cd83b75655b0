// Running as a systemd service (Type=notify): readiness and status through sd_notify, the
// watchdog when WatchdogSec is set, and the signals (SIGTERM/SIGINT stop, SIGHUP reload),
// all on the daemon's io_context. Without systemd the notifications go nowhere.
#pragma once

#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>

#include <functional>
#include <string_view>

namespace qevad::service {

void ready(std::string_view status);  // READY=1 with a STATUS= line
void status(std::string_view status);
void reloading();
void stopping();

// Pings the watchdog at half the interval systemd asks for; does nothing when it asks for none.
// A stuck io_context misses the pings, and systemd restarts the daemon.
class Watchdog {
 public:
  explicit Watchdog(asio::io_context& io);
  void stop();

 private:
  void arm();
  asio::steady_timer timer_;
  std::chrono::microseconds period_{0};
};

class Signals {
 public:
  Signals(asio::io_context& io, std::function<void()> on_stop, std::function<void()> on_reload);
  void stop();

 private:
  void wait();
  asio::signal_set signals_;
  std::function<void()> on_stop_;
  std::function<void()> on_reload_;
};

}  // namespace qevad::service
