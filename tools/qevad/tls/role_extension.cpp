/*
 * Finds the role extension in a certificate and turns its value into a checked text. role_of()
 * does the lookup and hands the bytes to parse_role_value(), which decodes them, compares a
 * re-encoding and then checks length and characters. A refusal leaves the role unset and says why;
 * a certificate without the extension leaves both fields empty.
 */
#include "tls/role_extension.hpp"

#include <openssl/asn1.h>
#include <openssl/objects.h>

#include <cstring>
#include <memory>

namespace qevad::tls {

namespace {

// Well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF) without C0/C1
// control characters or DEL.
bool printable_utf8(std::span<const unsigned char> text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char lead = text[i];
    std::size_t extra = 0;
    char32_t value = 0;
    if (lead < 0x80) {
      value = lead;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      extra = 1;
      value = lead & 0x1FU;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      extra = 2;
      value = lead & 0x0FU;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      extra = 3;
      value = lead & 0x07U;
    } else {
      return false;
    }
    // At least one byte is left here, so the subtraction cannot wrap. A lead byte 0xE2 at the very
    // end leaves 1, which is not more than the 2 it needs, and is refused before reading past the
    // text.
    if (text.size() - i <= extra) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      const unsigned char next = text[i + k];
      if ((next & 0xC0U) != 0x80U) return false;
      value = (value << 6) | (next & 0x3FU);
    }
    // The smallest value that needs this many continuation bytes; anything below it is an overlong
    // form. E0 80 AF decodes to 0x2F, under 0x800, and is refused.
    static constexpr char32_t kSmallest[] = {0, 0x80, 0x800, 0x10000};
    if (value < kSmallest[extra] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
      return false;
    // Tested on the decoded value because C1 controls take two bytes: C2 85 is 0x85.
    if (value < 0x20 || (value >= 0x7F && value <= 0x9F)) return false;
    i += extra + 1;
  }
  return true;
}

// Made once, on first use, and kept until exit. The 1 makes OpenSSL read the text as a dotted
// number only, not as an object name.
const ASN1_OBJECT* role_object() {
  static const std::unique_ptr<ASN1_OBJECT, decltype(&ASN1_OBJECT_free)> object(
      OBJ_txt2obj(kRoleOid, 1), ASN1_OBJECT_free);
  return object.get();
}

}  // namespace

CertificateRole parse_role_value(std::span<const unsigned char> der) {
  // d2i takes a long; a value this large is no role anyway.
  if (der.size() > 4096) return {std::nullopt, "the role extension is too large"};
  // The decoder moves the cursor past what it read, which is how trailing bytes show up below.
  const unsigned char* cursor = der.data();
  std::unique_ptr<ASN1_UTF8STRING, decltype(&ASN1_UTF8STRING_free)> text(
      d2i_ASN1_UTF8STRING(nullptr, &cursor, static_cast<long>(der.size())), ASN1_UTF8STRING_free);
  if (!text) return {std::nullopt, "the role extension is not a UTF8String"};
  if (cursor != der.data() + der.size())
    return {std::nullopt, "the role extension has bytes after its UTF8String"};
  // OpenSSL's decoder also takes BER forms (a long-form tag or length); the value must be DER,
  // so that one role has one encoding.
  unsigned char* encoded = nullptr;
  // A failed encoding returns a negative size, so the comparison stops before memcmp touches the
  // null buffer. 0C 81 02 and two letters is 5 bytes but encodes back as 4, hence refused.
  const int encoded_size = i2d_ASN1_UTF8STRING(text.get(), &encoded);
  const bool canonical = encoded_size == static_cast<int>(der.size()) &&
                         std::memcmp(encoded, der.data(), der.size()) == 0;
  OPENSSL_free(encoded);
  if (!canonical) return {std::nullopt, "the role extension is not in DER form"};
  const std::span<const unsigned char> bytes(
      ASN1_STRING_get0_data(text.get()), static_cast<std::size_t>(ASN1_STRING_length(text.get())));
  if (bytes.empty()) return {std::nullopt, "the role is empty"};
  if (bytes.size() > kMaxRoleSize)
    return {std::nullopt, "the role is longer than " + std::to_string(kMaxRoleSize) + " bytes"};
  if (!printable_utf8(bytes)) return {std::nullopt, "the role is not printable UTF-8"};
  return {std::string(bytes.begin(), bytes.end()), {}};
}

CertificateRole role_of(X509* certificate) {
  const ASN1_OBJECT* object = role_object();
  const int index = X509_get_ext_by_OBJ(certificate, object, -1);
  if (index < 0) return {};
  // The search resumes after the first match, so a result here is a second copy.
  if (X509_get_ext_by_OBJ(certificate, object, index) >= 0)
    return {std::nullopt, "the role extension appears more than once"};
  const ASN1_OCTET_STRING* value = X509_EXTENSION_get_data(X509_get_ext(certificate, index));
  return parse_role_value(
      {ASN1_STRING_get0_data(value), static_cast<std::size_t>(ASN1_STRING_length(value))});
}

}  // namespace qevad::tls
