// How a qevactl command stops: a failure with its exit code and message, the board's refusals
// named by function and status.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "json.hpp"
#include "status_text.hpp"

namespace qevactl {

// Exit codes.
inline constexpr int kExitOk = 0;
inline constexpr int kExitRefused = 1;  // the board or the driver refused, or could not be opened
inline constexpr int kExitUsage = 2;    // bad arguments

// A command that cannot go on. main() prints `message` as one line on standard error (and, with
// --json, an error document on standard output) and exits with `exit_code`.
class Failure : public std::runtime_error {
 public:
  Failure(int exit_code, const std::string& message, Json detail = Json::object())
      : std::runtime_error(message), exit_code_(exit_code), detail_(std::move(detail)) {}
  int exit_code() const { return exit_code_; }
  const Json& detail() const { return detail_; }
  // Already reported on standard output (in watch's stream): the line on standard error alone.
  Failure& reported() {
    reported_ = true;
    return *this;
  }
  bool was_reported() const { return reported_; }

 private:
  int exit_code_;
  Json detail_;
  bool reported_ = false;
};

[[noreturn]] void usage_error(const std::string& message);

// A status in the wording every program uses (common/status_text.hpp).
inline std::string status_text(int status) { return qeva::status::text(status); }
// The refusal of `function` with `status`: exit 1, its message prefixed with `context` if given.
Failure refusal(int status, std::string_view function, std::string_view context = {});
// Throws the refusal of `function` with `status` unless it is 0.
void check(int status, std::string_view function);

}  // namespace qevactl
