// [mbaps]: the secure Modbus listener (Modbus/TCP Security: Modbus frames in mutual TLS,
// port 802), off until enabled. It has its own address, connection cap and handshake
// time-out; the allow-list, idle and frame time-outs are [modbus]'s, and what a client may do
// comes from its certificate's role ([roles]), not from [modbus.writes].
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace qevad {

class Section;
struct TlsConfig;

struct MbapsConfig {
  bool enabled = false;
  std::string host = "127.0.0.1";  // listen = "ADDRESS:PORT"
  std::uint16_t port = 802;
  unsigned max_connections = 16;  // handshakes under way count too
  std::chrono::milliseconds handshake_timeout{5000};
};

// Needs [tls] with a CA bundle when enabled.
void parse_mbaps(Section& section, MbapsConfig& mbaps, const TlsConfig& tls);

}  // namespace qevad
