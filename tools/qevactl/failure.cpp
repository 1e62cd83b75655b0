/*
 * Turns bad arguments and non-zero statuses into Failure exceptions. check() lets 0 pass and
 * otherwise throws what refusal() builds; callers with context to add throw refusal() themselves.
 */
#include "failure.hpp"

#include "status_text.hpp"

namespace qevactl {

void usage_error(const std::string& message) { throw Failure(kExitUsage, message); }

Failure refusal(int status, std::string_view function, std::string_view context) {
  // status_name is null when the status has no known name.
  Json detail{
      {"function", function},
      {"status", status},
      {"status_name",
       qeva::status::name(status).empty() ? Json(nullptr) : Json(qeva::status::name(status))}};
  std::string message = std::string(function) + ": " + qeva::status::text(status);
  if (!context.empty()) message = std::string(context) + ": " + message;
  return {kExitRefused, message, std::move(detail)};
}

void check(int status, std::string_view function) {
  if (status != 0) throw refusal(status, function);
}

}  // namespace qevactl
