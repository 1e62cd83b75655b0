/*
 * Reads [https] and refuses to enable it unless [http] is on and [tls] is configured, so both of
 * those sections must be parsed before this one.
 */
#include "config/https.hpp"

#include "config.hpp"

namespace qevad {

void parse_https(Section& section, HttpsConfig& https, const HttpConfig& http,
                 const TlsConfig& tls) {
  section.get("enabled", https.enabled);
  // The getter works on an Endpoint, so the separate host and port go in as its starting value.
  Endpoint listen{https.host, https.port};
  section.get("listen", listen);
  https.host = listen.host;
  https.port = listen.port;
  section.get("plain_http_remote", https.plain_http_remote);
  if (https.enabled && !http.enabled) section.fail("enabled", "needs [http] enabled = true");
  if (https.enabled && !tls.configured())
    section.fail("enabled", "needs [tls] certificate_file and key_file");
}

}  // namespace qevad
