/*
 * Reads the three [tls] paths from the configuration and checks the files behind them, so that a
 * bad one is reported under its own key. parse_tls fills TlsConfig, applies the rules between the
 * keys and then calls certificate_problem, which opens each file that is set through open and
 * parses it with OpenSSL. The check stops at the first problem, in the order certificate, key, CA
 * bundle, and nothing parsed is kept.
 */
#include "config/tls.hpp"

#include <fcntl.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "config.hpp"

namespace qevad {

namespace {

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;
using Certificate = std::unique_ptr<X509, decltype(&X509_free)>;
using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// Opens `path` for reading without blocking (a FIFO never stalls the daemon), or says why it
// cannot be; only regular files are taken.
File open(const std::string& path, std::string& reason, struct stat& status) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    reason = "'" + path + "' cannot be read: " + std::strerror(errno);
    return nullptr;
  }
  // Checking the open descriptor, not the path, means that the file examined is the one read
  // later; the same status also gives the key's mode.
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    ::close(fd);
    reason = "'" + path + "' is not a regular file";
    return nullptr;
  }
  // On success the FILE owns the descriptor and FileCloser closes both; on failure the descriptor
  // is still ours to close.
  File file(fdopen(fd, "r"));
  if (!file) {
    ::close(fd);
    reason = "'" + path + "' cannot be read: " + std::strerror(errno);
  }
  return file;
}

// Parses just the first certificate in the file; `first`, when not null, takes it over for the
// comparison with the key.
std::optional<FileProblem> check_certificates(const char* key, const std::string& path,
                                              Certificate* first) {
  std::string reason;
  struct stat status {};
  File file = open(path, reason, status);
  if (!file) return FileProblem{key, reason};
  Certificate certificate(PEM_read_X509(file.get(), nullptr, nullptr, nullptr), X509_free);
  if (!certificate) return FileProblem{key, "'" + path + "' holds no PEM certificate"};
  if (first != nullptr) *first = std::move(certificate);
  return std::nullopt;
}

}  // namespace

std::optional<FileProblem> certificate_problem(const TlsConfig& tls) {
  Certificate certificate(nullptr, X509_free);
  if (!tls.certificate_file.empty())
    if (auto problem = check_certificates("certificate_file", tls.certificate_file, &certificate))
      return problem;
  if (!tls.key_file.empty()) {
    std::string reason;
    struct stat status {};
    File file = open(tls.key_file, reason, status);
    if (!file) return FileProblem{"key_file", reason};
    // Mode 0640 passes, as its last octal digit is 0; 0644 leaves 4 after the mask and is refused.
    if ((status.st_mode & S_IRWXO) != 0) {
      char mode[8];
      std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.st_mode & 07777));
      return FileProblem{
          "key_file", "'" + tls.key_file + "' is open to others (mode " + mode + "); chmod o= it"};
    }
    // No passphrase callback: an encrypted key is refused here rather than asked for.
    Key key(PEM_read_PrivateKey(
                file.get(), nullptr, [](char*, int, int, void*) { return 0; }, nullptr),
            EVP_PKEY_free);
    if (!key)
      return FileProblem{"key_file", "'" + tls.key_file + "' holds no unencrypted PEM private key"};
    // Without a certificate_file there is nothing to compare, and the key is checked alone.
    if (certificate && X509_check_private_key(certificate.get(), key.get()) != 1)
      return FileProblem{"key_file",
                         "'" + tls.key_file + "' is not the key of '" + tls.certificate_file + "'"};
  }
  if (!tls.ca_file.empty())
    if (auto problem = check_certificates("ca_file", tls.ca_file, nullptr)) return problem;
  return std::nullopt;
}

void parse_tls(Section& section, TlsConfig& tls) {
  section.get("certificate_file", tls.certificate_file);
  section.get("key_file", tls.key_file);
  section.get("ca_file", tls.ca_file);
  // True when exactly one of the two is set; the failure is put on the one that is.
  if (tls.certificate_file.empty() != tls.key_file.empty())
    section.fail(tls.key_file.empty() ? "certificate_file" : "key_file",
                 "certificate_file and key_file go together");
  if (!tls.ca_file.empty() && tls.certificate_file.empty())
    section.fail("ca_file", "needs certificate_file and key_file");
  if (const auto problem = certificate_problem(tls)) section.fail(problem->key, problem->reason);
}

}  // namespace qevad
