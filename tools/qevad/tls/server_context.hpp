// The TLS server side shared by the secure Modbus listener and HTTPS: one OpenSSL context made
// from [tls], with the protocol settings in one place (docs/security.md lists them):
// TLS 1.2 at the least (1.3 preferred), forward-secret AEAD ciphers only, no renegotiation,
// no compression, resumable sessions; client certificates checked against the CA bundle and
// required to carry the clientAuth extended key usage. After a handshake, the peer's
// certificate gives the role (role_extension.hpp).
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <string>
#include <system_error>

#include "config/tls.hpp"
#include "tls/role_extension.hpp"

namespace qevad::tls {

// The cipher lists and groups, in order of preference.
inline constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";
inline constexpr const char* kTls13Ciphers =
    "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";
inline constexpr const char* kGroups = "X25519:P-256:P-384";
inline constexpr long kSessionLifetimeSeconds = 3600;
// Sessions the server remembers (TLS 1.2 session IDs); tickets need no memory on the server.
inline constexpr long kSessionCacheSize = 1024;

enum class ClientCertificates {
  required,  // mutual TLS: no certificate, no session (secure Modbus)
  optional,  // a certificate is checked when given (HTTPS)
};

// Sets up `context` (made with TLS_server_method()) from `tls`: the settings above, the
// certificate chain and key, the CA bundle (when ca_file is set) and the client checks.
// `session_scope` (at most 32 bytes) keeps one listener's sessions from resuming on another.
// Throws std::runtime_error with a sentence naming the file that failed.
void configure_server(SSL_CTX* context, const TlsConfig& tls, ClientCertificates clients,
                      const std::string& session_scope);

struct ContextDeleter {
  void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};
using Context = std::unique_ptr<SSL_CTX, ContextDeleter>;
Context make_server_context(const TlsConfig& tls, ClientCertificates clients,
                            const std::string& session_scope);

// Why the handshake on `ssl` failed, for the log line: the certificate check's verdict when
// the client certificate was refused ("certificate has expired", "no clientAuth extended key
// usage"), else OpenSSL's reason for `error` ("peer did not return a certificate",
// "unsupported protocol", "wrong version number").
std::string handshake_refusal(SSL* ssl, const std::error_code& error);

// The role of the verified client certificate (none without one).
CertificateRole peer_role(SSL* ssl);

}  // namespace qevad::tls
