/*
 * Reads [mbaps] and, when it is enabled, checks it against the [tls] settings, which therefore
 * have to be parsed first.
 */
#include "config/mbaps.hpp"

#include "config.hpp"

namespace qevad {

void parse_mbaps(Section& section, MbapsConfig& mbaps, const TlsConfig& tls) {
  section.get("enabled", mbaps.enabled);
  Endpoint listen{mbaps.host, mbaps.port};
  section.get("listen", listen);
  mbaps.host = listen.host;
  mbaps.port = listen.port;
  section.get("max_connections", mbaps.max_connections, 1, 4096);
  section.get("handshake_timeout_ms", mbaps.handshake_timeout, Milliseconds(100),
              Milliseconds(600000));
  // Stricter than [https]: both sides authenticate here, so a CA file is needed to verify the
  // client's certificate.
  if (mbaps.enabled && (!tls.configured() || tls.ca_file.empty()))
    section.fail("enabled", "needs [tls] certificate_file, key_file and ca_file");
}

}  // namespace qevad
