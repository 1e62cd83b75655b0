// The certificate role parser on arbitrary bytes: the first byte picks the input's form, the
// role extension's value (even) or a whole DER certificate (odd). A role taken must be one
// short printable UTF8String that encodes back to exactly the bytes it came from; no role
// always comes with its reason, unless a certificate simply has no role extension.
#include <openssl/asn1.h>
#include <openssl/x509.h>

#include <cstdint>
#include <cstring>
#include <span>

#include "support.hpp"
#include "tls/role_extension.hpp"

namespace {

void check_role(const qevad::tls::CertificateRole& got, std::span<const unsigned char> value) {
  if (!got.role) return;
  fuzz::check(got.problem.empty(), "a role with a problem");
  fuzz::check(!got.role->empty() && got.role->size() <= qevad::tls::kMaxRoleSize, "role size");
  for (const char c : *got.role)
    fuzz::check(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F, "a control character");
  if (value.empty()) return;
  ASN1_UTF8STRING* text = ASN1_UTF8STRING_new();
  ASN1_STRING_set(text, got.role->data(), static_cast<int>(got.role->size()));
  unsigned char* der = nullptr;
  const int size = i2d_ASN1_UTF8STRING(text, &der);
  fuzz::check(
      size == static_cast<int>(value.size()) && std::memcmp(der, value.data(), value.size()) == 0,
      "the role does not encode back to its bytes");
  OPENSSL_free(der);
  ASN1_UTF8STRING_free(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const unsigned char> rest(data + 1, size - 1);
  if ((data[0] & 1U) == 0) {
    const qevad::tls::CertificateRole got = qevad::tls::parse_role_value(rest);
    fuzz::check(got.role.has_value() != !got.problem.empty(), "neither a role nor a reason");
    check_role(got, rest);
    return 0;
  }
  const unsigned char* cursor = rest.data();
  X509* certificate = d2i_X509(nullptr, &cursor, static_cast<long>(rest.size()));
  if (certificate == nullptr) return 0;
  check_role(qevad::tls::role_of(certificate), {});
  X509_free(certificate);
  return 0;
}
