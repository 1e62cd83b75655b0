// The role a client certificate carries for Modbus/TCP Security: the X.509v3 extension
// 1.3.6.1.4.1.50316.802.1 whose value is one ASN.1 UTF8String. What the role may do is the
// roles table's business (tls/roles.hpp); here only the text is taken out and checked.
#pragma once

#include <openssl/x509.h>

#include <cstddef>
#include <optional>
#include <span>
#include <string>

namespace qevad::tls {

inline constexpr const char* kRoleOid = "1.3.6.1.4.1.50316.802.1";
// Longer role texts are refused: the roles table's names are short, and a log line quotes it.
inline constexpr std::size_t kMaxRoleSize = 64;

// The role, or why a present extension gave none (`problem` is empty when the certificate has
// no role extension at all).
struct CertificateRole {
  std::optional<std::string> role;
  std::string problem;
};

// The extension's value (the DER inside its OCTET STRING): exactly one UTF8String of 1 to
// kMaxRoleSize bytes of valid UTF-8 without control characters, nothing after it.
CertificateRole parse_role_value(std::span<const unsigned char> der);

// The role of `certificate`; an extension given twice counts as a problem, not as a role.
CertificateRole role_of(X509* certificate);

}  // namespace qevad::tls
