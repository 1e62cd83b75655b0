// An address with its port as every program writes and reads it: "127.0.0.1:502", "[::1]:502"
// (an IPv6 address in brackets, so that the port stays apart from it).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "number_text.hpp"

namespace qeva::text {

[[nodiscard]] inline std::string host_port_text(std::string_view host, unsigned port) {
  const bool v6 = host.find(':') != std::string_view::npos;
  std::string text;
  if (v6) text += '[';
  text += host;
  if (v6) text += ']';
  return text + ":" + std::to_string(port);
}

struct HostPort {
  std::string host;  // without the brackets
  std::uint16_t port = 0;
};

// The host and port of "HOST:PORT" or "[HOST]:PORT"; nothing if the form is wrong: no port, an
// empty host, a host with a colon but no brackets. What the host names is the caller's to check.
[[nodiscard]] inline std::optional<HostPort> parse_host_port(std::string_view text) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  if (host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') return std::nullopt;
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return std::nullopt;  // an IPv6 address needs its brackets
  }
  const auto port = parse_integer<std::uint16_t>(text.substr(colon + 1));
  if (!port) return std::nullopt;
  return HostPort{std::string(host), *port};
}

}  // namespace qeva::text
