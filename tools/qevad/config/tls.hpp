// [tls]: the server's certificate and key and the CA bundle that client certificates must
// chain to, shared by the secure Modbus listener ([mbaps]) and HTTPS. The files are checked
// when the configuration is read (start, --check-config, SIGHUP), so a missing, unreadable or
// mismatched file, or a key that others may read, refuses the configuration.
#pragma once

#include <optional>
#include <string>

namespace qevad {

class Section;

struct TlsConfig {
  std::string certificate_file;  // PEM: the server certificate, then any intermediates
  std::string key_file;          // PEM, unencrypted, no permissions for others
  std::string ca_file;           // PEM bundle: client certificates must chain to one of these
  bool configured() const { return !certificate_file.empty(); }
  bool operator==(const TlsConfig&) const = default;
};

// What is wrong with the files, naming the key ("key_file") it is about; nothing when they
// are good. Certificate and key are checked only when set, and the CA bundle too.
struct FileProblem {
  const char* key;
  std::string reason;
};
std::optional<FileProblem> certificate_problem(const TlsConfig& tls);

void parse_tls(Section& section, TlsConfig& tls);

}  // namespace qevad
