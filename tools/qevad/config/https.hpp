// [https]: the web panel over TLS beside plain HTTP, with the certificate configuration of
// secure Modbus ([tls]) and its roles ([roles]) for optional client certificates. While it is
// on, plain HTTP answers this host only unless plain_http_remote says otherwise.
#pragma once

#include <cstdint>
#include <string>

namespace qevad {

class Section;
struct HttpConfig;
struct TlsConfig;

struct HttpsConfig {
  bool enabled = false;
  std::string host = "127.0.0.1";  // listen = "ADDRESS:PORT"
  std::uint16_t port = 8443;
  bool plain_http_remote = false;  // plain HTTP for other hosts too while HTTPS is on
  bool operator==(const HttpsConfig&) const = default;
};

// Needs [http] enabled and [tls] certificate_file and key_file when enabled.
void parse_https(Section& section, HttpsConfig& https, const HttpConfig& http,
                 const TlsConfig& tls);

}  // namespace qevad
