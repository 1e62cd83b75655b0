/*
 * Reports the daemon's state to systemd and keeps two waits on the io_context that renew
 * themselves, one for watchdog pings and one for signals.
 */
#include "service.hpp"

#include <systemd/sd-daemon.h>

#include <csignal>
#include <cstdint>
#include <string>

namespace qevad::service {
namespace {

void notify(const std::string& state) { sd_notify(0, state.c_str()); }

}  // namespace

void ready(std::string_view text) { notify("READY=1\nSTATUS=" + std::string(text)); }
void status(std::string_view text) { notify("STATUS=" + std::string(text)); }
void reloading() { notify("RELOADING=1"); }
void stopping() { notify("STOPPING=1"); }

Watchdog::Watchdog(asio::io_context& io) : timer_(io) {
  std::uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) > 0 && usec > 0) {
    // With WatchdogSec at 30 s, usec is 30000000 and a ping goes out every 15 s.
    period_ = std::chrono::microseconds(usec / 2);
    arm();
  }
}

void Watchdog::arm() {
  timer_.expires_after(period_);
  timer_.async_wait([this](const std::error_code& error) {
    // A cancelled wait ends the chain here; nothing arms the timer again.
    if (error) return;
    notify("WATCHDOG=1");
    arm();
  });
}

void Watchdog::stop() { timer_.cancel(); }

Signals::Signals(asio::io_context& io, std::function<void()> on_stop,
                 std::function<void()> on_reload)
    : signals_(io, SIGTERM, SIGINT, SIGHUP),
      on_stop_(std::move(on_stop)),
      on_reload_(std::move(on_reload)) {
  wait();
}

void Signals::wait() {
  // One wait delivers one signal, so a reload must wait again, while after a stop signal no
  // further one is handled.
  signals_.async_wait([this](const std::error_code& error, int signal) {
    if (error) return;
    if (signal == SIGHUP) {
      on_reload_();
      wait();
    } else {
      on_stop_();
    }
  });
}

void Signals::stop() { signals_.cancel(); }

}  // namespace qevad::service
