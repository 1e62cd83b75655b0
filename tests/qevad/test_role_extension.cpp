// The role in a client certificate: the extension's value is one UTF8String of printable
// UTF-8 and nothing else; anything else gives no role and says why.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "certificates.hpp"
#include "tls/role_extension.hpp"

namespace qevad::tls {
namespace {

// Builds certificate extension values and whole certificates and checks which role is read from
// them. utf8_string() wraps a text as a DER UTF8String, with a one-byte length below 128 and 0x81
// plus one byte from there on, so a text may have 255 bytes at most. The first test gives such
// bytes, and malformed ones spelled out by hand, straight to parse_role_value(); the second goes
// through role_of() with real certificates. Both results carry either a role or the reason for
// having none.
std::vector<unsigned char> utf8_string(const std::string& text) {
  std::vector<unsigned char> der = {0x0C};
  if (text.size() < 128) {
    der.push_back(static_cast<unsigned char>(text.size()));
  } else {
    der.push_back(0x81);
    der.push_back(static_cast<unsigned char>(text.size()));
  }
  der.insert(der.end(), text.begin(), text.end());
  return der;
}

TEST(RoleValue, TakesOnlyOnePrintableUtf8String) {
  struct Case {
    const char* name;
    std::vector<unsigned char> der;
    const char* role;     // nullptr: none
    const char* problem;  // a word of the reason
  };
  // Stays outside the table because a row keeps longest.c_str() as its expected role; the string
  // must outlive the loop.
  const std::string longest(kMaxRoleSize, 'r');
  // Rows spelled as bytes are those utf8_string() cannot make: 0C 05 'o' 'p' claims five bytes and
  // has two, and 0C 81 02 writes the length 2 in the long form, where DER wants the shortest. C2
  // 85 is well-formed UTF-8 for U+0085, refused because it is a control character. The NUL row
  // passes its size, 4, since a plain literal would end at the NUL.
  const Case cases[] = {
      {"plain", utf8_string("operator"), "operator", ""},
      {"non-ASCII", utf8_string("Bediener-\xC3\xA4"), "Bediener-\xC3\xA4", ""},
      {"64 bytes", utf8_string(longest), longest.c_str(), ""},
      {"65 bytes", utf8_string(longest + "r"), nullptr, "longer"},
      {"empty", utf8_string(""), nullptr, "empty"},
      {"PrintableString", {0x13, 0x02, 'o', 'p'}, nullptr, "not a UTF8String"},
      {"INTEGER", {0x02, 0x01, 0x01}, nullptr, "not a UTF8String"},
      {"nothing", {}, nullptr, "not a UTF8String"},
      {"length past the end", {0x0C, 0x05, 'o', 'p'}, nullptr, "not a UTF8String"},
      {"bytes after it", {0x0C, 0x02, 'o', 'p', 0x00}, nullptr, "after"},
      {"long-form tag", {0x1F, 0x0C, 0x02, 'o', 'p'}, nullptr, "DER"},
      {"long-form length", {0x0C, 0x81, 0x02, 'o', 'p'}, nullptr, "DER"},
      {"two of them", {0x0C, 0x01, 'a', 0x0C, 0x01, 'b'}, nullptr, "after"},
      {"cut sequence", utf8_string("op\xC3"), nullptr, "UTF-8"},
      {"bad continuation", utf8_string("\xC3\x28"), nullptr, "UTF-8"},
      {"overlong slash", utf8_string("\xC0\xAF"), nullptr, "UTF-8"},
      {"overlong three bytes", utf8_string("\xE0\x80\xAF"), nullptr, "UTF-8"},
      {"surrogate", utf8_string("\xED\xA0\x80"), nullptr, "UTF-8"},
      {"past U+10FFFF", utf8_string("\xF4\x90\x80\x80"), nullptr, "UTF-8"},
      {"new line", utf8_string("oper\nator"), nullptr, "UTF-8"},
      {"NUL", utf8_string(std::string("op\0x", 4)), nullptr, "UTF-8"},
      {"DEL", utf8_string("op\x7F"), nullptr, "UTF-8"},
      {"C1 control", utf8_string("op\xC2\x85"), nullptr, "UTF-8"},
  };
  for (const Case& c : cases) {
    const CertificateRole got = parse_role_value(c.der);
    if (c.role != nullptr) {
      ASSERT_TRUE(got.role.has_value()) << c.name << ": " << got.problem;
      EXPECT_EQ(*got.role, c.role) << c.name;
      EXPECT_EQ(got.problem, "") << c.name;
    } else {
      EXPECT_FALSE(got.role.has_value()) << c.name;
      // Only a word of the reason is compared, so the rest of its wording can change freely.
      EXPECT_NE(got.problem.find(c.problem), std::string::npos) << c.name << ": " << got.problem;
    }
  }
}

TEST(CertificateRoleTest, FoundAbsentOrRefusedWhenGivenTwice) {
  using namespace qevad::testing;
  const Key key = make_key();
  const std::string oid = kRoleOid;
  // Subject and issuer key are the same and there is no issuer certificate, so these are
  // self-signed; no chain is verified here. The ASN1: values are OpenSSL's notation for an
  // extension's content, which it encodes with tag and length.
  const auto with = [&](const std::vector<std::pair<std::string, std::string>>& extensions) {
    return make_certificate("client", key.get(), key.get(), nullptr, extensions);
  };
  const Certificate operator_role =
      with({{"extendedKeyUsage", "clientAuth"}, {oid, "ASN1:UTF8String:operator"}});
  const CertificateRole found = role_of(operator_role.get());
  ASSERT_TRUE(found.role.has_value()) << found.problem;
  EXPECT_EQ(*found.role, "operator");

  // A certificate without the extension is no error: the role is absent and the problem stays
  // empty, unlike the two refusals below.
  const Certificate none = with({{"extendedKeyUsage", "clientAuth"}});
  EXPECT_FALSE(role_of(none.get()).role.has_value());
  EXPECT_EQ(role_of(none.get()).problem, "");

  const Certificate twice =
      with({{oid, "ASN1:UTF8String:viewer"}, {oid, "ASN1:UTF8String:engineer"}});
  EXPECT_FALSE(role_of(twice.get()).role.has_value());
  EXPECT_NE(role_of(twice.get()).problem.find("more than once"), std::string::npos);

  const Certificate wrong_type = with({{oid, "ASN1:PRINTABLESTRING:operator"}});
  EXPECT_FALSE(role_of(wrong_type.get()).role.has_value());
  EXPECT_NE(role_of(wrong_type.get()).problem.find("not a UTF8String"), std::string::npos);
}

}  // namespace
}  // namespace qevad::tls
