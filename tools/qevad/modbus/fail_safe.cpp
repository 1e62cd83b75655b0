/*
 * Drives the configured outputs to their fail-safe values with two timers. The silence timer,
 * started by arm(), and last_client_left() both lead through apply() to attempt(), which writes
 * one batch and, on any failure except a stopping core, books itself again on the retry timer.
 * applied_ and retrying_ hold off further triggers until request_arrived() clears them.
 */
#include "modbus/fail_safe.hpp"

#include <string>
#include <vector>

#include "log.hpp"

namespace qevad::modbus {

FailSafe::FailSafe(asio::io_context& io, BoardCore& core, Statistics& statistics,
                   const Config& config)
    : timer_(io),
      retry_(io),
      core_(core),
      statistics_(statistics),
      config_(config.modbus.fail_safe),
      retry_interval_(config.board.poll_interval) {
  check(config, core.identity());
  arm();
}

void FailSafe::check(const Config& config, const Identity& identity) {
  const std::string file = config.file.empty() ? std::string("configuration") : config.file;
  for (const auto& [channel, value] : config.modbus.fail_safe.outputs)
    if (static_cast<unsigned>(channel) >= identity.digital_outputs)
      throw ConfigError(file + ": modbus.fail_safe.output: channel " + std::to_string(channel) +
                        ", but the " + identity.model + " has " +
                        std::to_string(identity.digital_outputs) + " outputs");
}

void FailSafe::arm() {
  if (stopped_ || config_.outputs.empty() || config_.after.count() == 0) {
    timer_.cancel();
    return;
  }
  // Setting a new expiry aborts the pending wait, whose handler then sees an error and does
  // nothing. With 1000 ms configured and requests at 0 and 600, the outputs are set at 1600.
  timer_.expires_after(config_.after);
  timer_.async_wait([this](const std::error_code& error) {
    if (!error) apply("no request for " + std::to_string(config_.after.count()) + " ms");
  });
}

void FailSafe::request_arrived() {
  applied_ = false;
  // The flag is cleared as well because a handler already queued can no longer be cancelled; it
  // tests retrying_ and drops out.
  if (retrying_) {
    retrying_ = false;
    retry_.cancel();
  }
  if (!config_.outputs.empty() && config_.after.count() != 0) arm();
}

void FailSafe::outputs_written() { statistics_.fail_safe_active = false; }

void FailSafe::last_client_left() {
  if (config_.on_last_disconnect) apply("the last client went away");
}

void FailSafe::apply(const std::string& reason) {
  if (applied_ || retrying_ || stopped_ || config_.outputs.empty()) return;
  reason_ = reason;
  attempt();
}

void FailSafe::attempt() {
  retrying_ = false;
  if (stopped_) return;
  std::vector<Command> commands;
  std::string text = "fail-safe (" + reason_ + "):";
  for (const auto& [channel, value] : config_.outputs) {
    commands.push_back({Kind::output, static_cast<unsigned>(channel), value ? 1 : 0});
    text += " output " + std::to_string(channel) + "=" + (value ? "1" : "0");
  }
  // The batch carries its own permission for outputs, independent of the write settings that apply
  // to clients.
  const Origin origin{"fail-safe", "", "", WriteAreas{true, false, false}};
  const BatchResult result = core_.apply(commands, origin);
  if (result.ok()) {
    applied_ = true;
    statistics_.fail_safe_active = true;
    // A differing read-back is only added to the log line; the attempt still counts as applied.
    for (std::size_t i = 0; i < commands.size(); ++i)
      if (result.read_back[i] != commands[i].value)
        text += " (output " + std::to_string(commands[i].channel) + " reads back " +
                std::to_string(result.read_back[i]) + ")";
    log::notice(text + ": applied");
    return;
  }
  if (result.outcome == Outcome::failed) {
    log::error(text + ": FAILED (" + result.failure.function + " status " +
               std::to_string(result.failure.status) + "), retrying every " +
               std::to_string(retry_interval_.count()) + " ms");
  } else {
    log::error(text + ": refused (" + outcome_text(result.outcome) + ")");
    if (result.outcome == Outcome::stopping) return;
  }
  retrying_ = true;
  retry_.expires_after(retry_interval_);
  retry_.async_wait([this](const std::error_code& error) {
    if (!error && retrying_) attempt();
  });
}

void FailSafe::reload(const Config& config) {
  // The silence period starts afresh with the new values; a retry already booked keeps its expiry
  // but writes the new outputs.
  config_ = config.modbus.fail_safe;
  retry_interval_ = config.board.poll_interval;
  arm();
}

void FailSafe::stop() {
  // A handler that the cancels below come too late for finds this set and writes nothing.
  stopped_ = true;
  retrying_ = false;
  timer_.cancel();
  retry_.cancel();
}

}  // namespace qevad::modbus
