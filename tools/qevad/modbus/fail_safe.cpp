/*
 * Sets the configured outputs to their fail-safe values when requests stop or the last client
 * leaves. request_arrived() clears applied_ and restarts one timer; when that runs out, or
 * last_client_left() is called with its option on, apply() writes the outputs once and raises
 * fail_safe_active, which the register map serves as daemon_flags. outputs_written() lowers that
 * flag again. After stop(), arm() starts no timer and apply() writes nothing.
 */
#include "modbus/fail_safe.hpp"

#include <string>

#include "log.hpp"

namespace qevad::modbus {

FailSafe::FailSafe(asio::io_context& io, BoardOwner& board, Statistics& statistics,
                   const ModbusConfig::FailSafe& config, const std::string& config_file)
    : timer_(io), board_(board), statistics_(statistics), config_(config) {
  check(config_, board.identity(), config_file);
  arm();
}

void FailSafe::check(const ModbusConfig::FailSafe& config, const Identity& identity,
                     const std::string& file) {
  for (const auto& [channel, value] : config.outputs)
    if (static_cast<unsigned>(channel) >= identity.digital_outputs)
      throw ConfigError((file.empty() ? std::string("configuration") : file) +
                        ": modbus.fail_safe.output: channel " + std::to_string(channel) +
                        ", but the " + identity.model + " has " +
                        std::to_string(identity.digital_outputs) + " outputs");
}

void FailSafe::arm() {
  if (stopped_ || config_.outputs.empty() || config_.after.count() == 0) {
    timer_.cancel();
    return;
  }
  // Moving the expiry cancels the pending wait, whose handler then gets an error and does nothing:
  // with 5000 ms, each request puts the fail-safe off by another 5 s.
  timer_.expires_after(config_.after);
  timer_.async_wait([this](const std::error_code& error) {
    if (!error) apply("no request for " + std::to_string(config_.after.count()) + " ms");
  });
}

void FailSafe::request_arrived() {
  applied_ = false;
  if (!config_.outputs.empty() && config_.after.count() != 0) arm();
}

void FailSafe::outputs_written() { statistics_.fail_safe_active = false; }

void FailSafe::last_client_left() {
  if (config_.on_last_disconnect) apply("the last client went away");
}

void FailSafe::apply(const std::string& reason) {
  if (applied_ || stopped_ || config_.outputs.empty()) return;
  applied_ = true;
  std::string text = "fail-safe (" + reason + "):";
  for (const auto& [channel, value] : config_.outputs) {
    const BoardResult<bool> result = board_.set_output(static_cast<unsigned>(channel), value);
    text += " output " + std::to_string(channel) + "=" + (value ? "1" : "0");
    // A failed output does not end the loop: the others are still set.
    if (!result.ok())
      text += std::string(" FAILED (") + result.function + " status " +
              std::to_string(result.status) + ")";
    else if (result.value != value)
      text += " (reads back " + std::string(result.value ? "1" : "0") + ")";
  }
  statistics_.fail_safe_active = true;
  log::notice(text);
}

void FailSafe::reload(const ModbusConfig::FailSafe& config, const std::string& config_file) {
  // Checked before the copy, so a throw leaves the old configuration and its timer in place.
  check(config, board_.identity(), config_file);
  config_ = config;
  arm();
}

void FailSafe::stop() {
  stopped_ = true;
  timer_.cancel();
}

}  // namespace qevad::modbus
