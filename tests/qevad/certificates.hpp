// Keys and certificates made in memory with OpenSSL for the unit tests (the daemon tests use
// make-certificates.sh): a CA, certificates it issues with the extensions a case needs, PEM
// files.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace qevad::testing {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Certificate = std::unique_ptr<X509, decltype(&X509_free)>;

inline long serial() {
  static long next = 1;
  return next++;
}

inline Key make_key() { return Key(EVP_EC_gen("P-256"), EVP_PKEY_free); }

// A certificate for `subject` with `extensions` (name, openssl config value: {"extendedKeyUsage",
// "clientAuth"}, {"1.3.6.1.4.1.50316.802.1", "ASN1:UTF8String:operator"}), signed by
// `issuer_key` under `issuer` (itself when null), valid from `from_days` to `to_days` from now.
inline Certificate make_certificate(
    const std::string& subject, EVP_PKEY* key, EVP_PKEY* issuer_key, X509* issuer,
    const std::vector<std::pair<std::string, std::string>>& extensions, long from_days = 0,
    long to_days = 30) {
  Certificate certificate(X509_new(), X509_free);
  X509* c = certificate.get();
  X509_set_version(c, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c), serial());
  X509_gmtime_adj(X509_getm_notBefore(c), from_days * 86400 - 60);
  X509_gmtime_adj(X509_getm_notAfter(c), to_days * 86400);
  X509_NAME* name = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(subject.c_str()), -1, -1, 0);
  X509_set_issuer_name(c, issuer != nullptr ? X509_get_subject_name(issuer) : name);
  X509_set_pubkey(c, key);
  X509V3_CTX context;
  X509V3_set_ctx(&context, issuer != nullptr ? issuer : c, c, nullptr, nullptr, 0);
  for (const auto& [extension, value] : extensions) {
    X509_EXTENSION* made = X509V3_EXT_nconf(nullptr, &context, extension.c_str(), value.c_str());
    if (made == nullptr) throw std::runtime_error("extension " + extension + "=" + value);
    X509_add_ext(c, made, -1);
    X509_EXTENSION_free(made);
  }
  if (X509_sign(c, issuer_key, EVP_sha256()) == 0) throw std::runtime_error("signing failed");
  return certificate;
}

inline void write_pem(const std::string& path, X509* certificate) {
  std::FILE* file = std::fopen(path.c_str(), "w");
  PEM_write_X509(file, certificate);
  std::fclose(file);
}

inline void write_pem(const std::string& path, EVP_PKEY* key) {
  std::FILE* file = std::fopen(path.c_str(), "w");
  PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(file);
}

}  // namespace qevad::testing
