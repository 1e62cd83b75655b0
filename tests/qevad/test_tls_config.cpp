// [tls], [roles] and [mbaps]: good files give their values; a missing, unreadable, mismatched
// or open certificate or key file, or a roles table that does not add up, refuses the file
// with its reason.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "certificates.hpp"
#include "config.hpp"

namespace qevad {
namespace {

using namespace qevad::testing;

// Each test gets a temporary directory with a small certificate authority, a server certificate
// and key issued under it, an unrelated key and a file that is not PEM. tls() writes a [tls] table
// pointing at these files, load() saves the text and runs load_config() on it, and refusal() turns
// a ConfigError into its message. The tests then check the parsed values, the defaults of an empty
// file, and a table of faulty inputs with a fragment of the reason expected for each.
class TlsConfigFile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_);
    // The authority signs itself, with its own key given twice and no issuer; the server
    // certificate below is signed with this same key.
    const Key ca_key = make_key();
    const Certificate ca = make_certificate("ca", ca_key.get(), ca_key.get(), nullptr,
                                            {{"basicConstraints", "critical,CA:TRUE"}});
    write_pem(path("ca.crt"), ca.get());
    const Key key = make_key();
    write_pem(path("server.crt"),
              make_certificate("server", key.get(), ca_key.get(), ca.get(), {}).get());
    write_pem(path("server.key"), key.get());
    // Sets the mode explicitly, because the key check looks at it and the umask would otherwise
    // decide.
    chmod(path("server.key").c_str(), 0600);
    // A well-formed key that belongs to none of the certificates, for the mismatch case.
    write_pem(path("other.key"), make_key().get());
    chmod(path("other.key").c_str(), 0600);
    std::ofstream(path("junk.pem")) << "not a certificate\n";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  // The defaults form a valid table, so a test can replace one file and keep the other two good.
  std::string tls(const std::string& certificate = "server.crt",
                  const std::string& key = "server.key", const std::string& ca = "ca.crt") {
    return "[tls]\ncertificate_file = \"" + path(certificate) + "\"\nkey_file = \"" + path(key) +
           "\"\nca_file = \"" + path(ca) + "\"\n";
  }
  Config load(const std::string& text) {
    // The temporary stream truncates the old file and closes at the end of this statement, so
    // load_config() reads the complete new text.
    std::ofstream(path("qevad.toml")) << text;
    return load_config(path("qevad.toml"));
  }
  // Only ConfigError is turned into text; another exception type escapes and fails the test. An
  // accepted file gives "(accepted)", which contains none of the expected reasons.
  std::string refusal(const std::string& text) {
    try {
      load(text);
    } catch (const ConfigError& error) {
      return error.what();
    }
    return "(accepted)";
  }

  // The process id keeps test processes running at the same time out of each other's files.
  std::string dir_ = ::testing::TempDir() + "qevad-tls-" + std::to_string(getpid());
};

TEST_F(TlsConfigFile, GoodFileGivesItsValues) {
  const Config c = load(tls() + R"(
[roles]
default = "viewer"
viewer = ["read"]
operator = ["read", "write_outputs", "write_counters"]
engineer = ["read", "write_outputs", "write_counters", "write_configuration"]
[mbaps]
enabled = true
listen = "[::1]:8802"
max_connections = 4
handshake_timeout_ms = 1500
)");
  EXPECT_EQ(c.tls.key_file, path("server.key"));
  EXPECT_EQ(c.roles.default_role, "viewer");
  EXPECT_EQ(c.roles.rights("operator"), (Rights{true, true, true, false}));
  EXPECT_EQ(c.roles.rights("engineer"), (Rights{true, true, true, true}));
  // "none" is not in the table above and still resolves, to no rights at all.
  EXPECT_EQ(c.roles.rights("none"), Rights{});
  EXPECT_EQ(c.roles.effective("operator"), "operator");
  // A role outside the table and a missing role both fall back to the configured default.
  EXPECT_EQ(c.roles.effective("intruder"), "viewer");
  EXPECT_EQ(c.roles.effective(std::nullopt), "viewer");
  EXPECT_TRUE(c.mbaps.enabled);
  // The brackets around an IPv6 address only separate it from the port and are not part of the
  // host.
  EXPECT_EQ(c.mbaps.host, "::1");
  EXPECT_EQ(c.mbaps.port, 8802);
  EXPECT_EQ(c.mbaps.max_connections, 4U);
  EXPECT_EQ(c.mbaps.handshake_timeout.count(), 1500);
}

TEST_F(TlsConfigFile, DefaultsAreOffWithTheNoneRole) {
  const Config c = load("");
  EXPECT_FALSE(c.mbaps.enabled);
  EXPECT_EQ(c.mbaps.port, 802);
  EXPECT_FALSE(c.tls.configured());
  EXPECT_EQ(c.roles.default_role, "none");
  // Without a [roles] table no name is known, so even "operator" ends up as "none".
  EXPECT_EQ(c.roles.effective("operator"), "none");
}

TEST_F(TlsConfigFile, BadFilesAndTablesAreRefusedWithTheirReason) {
  // Junk used as a key must be refused for its content, so its mode may not be the first thing to
  // fail.
  chmod(path("junk.pem").c_str(), 0600);
  std::filesystem::copy_file(path("server.key"), path("open.key"));
  // The mode is set after the copy, which takes over the permissions of the source file.
  chmod(path("open.key").c_str(), 0604);
  std::filesystem::copy_file(path("server.key"), path("group.key"));
  chmod(path("group.key").c_str(), 0640);
  // Opening a FIFO for reading normally blocks until a writer appears, so the file type has to be
  // checked without waiting on it.
  mkfifo(path("fifo.key").c_str(), 0600);
  struct Case {
    const char* name;
    std::string text;
    // A fragment of the message, searched for anywhere in it, so the surrounding wording may
    // change.
    std::string reason;
  };
  const Case cases[] = {
      {"missing certificate", tls("absent.crt"),
       "tls.certificate_file: '" + path("absent.crt") + "' cannot be read: No such file"},
      {"certificate not PEM", tls("junk.pem"), "holds no PEM certificate"},
      {"missing key", tls("server.crt", "absent.key"), "tls.key_file: '" + path("absent.key")},
      {"key of another", tls("server.crt", "other.key"), "is not the key of"},
      {"key open to others", tls("server.crt", "open.key"), "is open to others (mode 0604)"},
      {"key is a FIFO", tls("server.crt", "fifo.key"), "is not a regular file"},
      {"key not PEM", tls("server.crt", "junk.pem"), "holds no unencrypted PEM private key"},
      {"CA missing", tls("server.crt", "server.key", "absent.crt"), "tls.ca_file"},
      {"CA not PEM", tls("server.crt", "server.key", "junk.pem"), "tls.ca_file"},
      {"certificate without key", "[tls]\ncertificate_file = \"" + path("server.crt") + "\"\n",
       "go together"},
      {"CA alone", "[tls]\nca_file = \"" + path("ca.crt") + "\"\n", "needs certificate_file"},
      {"mbaps without tls", "[mbaps]\nenabled = true\n", "mbaps.enabled: needs [tls]"},
      {"mbaps without a CA",
       "[tls]\ncertificate_file = \"" + path("server.crt") + "\"\nkey_file = \"" +
           path("server.key") + "\"\n[mbaps]\nenabled = true\n",
       "needs [tls] certificate_file, key_file and ca_file"},
      {"unknown mbaps key", tls() + "[mbaps]\ncap = 3\n", "unknown"},
      {"unknown right", "[roles]\nviewer = [\"read\", \"wrte_outputs\"]\n",
       "roles.viewer: 'wrte_outputs' is not a right"},
      {"rights not a list", "[roles]\nviewer = \"read\"\n", "roles.viewer: must be an array"},
      {"default not in the table", "[roles]\ndefault = \"viewer\"\n",
       "roles.default: 'viewer' is not a role"},
      {"role named none", "[roles]\nnone = [\"read\"]\n", "built-in role"},
      {"role name with a blank", "[roles]\n\"night shift\" = [\"read\"]\n", "a role name is"},
  };
  // The refusal in the failure text is evaluated only when the check fails, so a passing case
  // loads its file once.
  for (const Case& c : cases)
    EXPECT_NE(refusal(c.text).find(c.reason), std::string::npos)
        << c.name << ": " << refusal(c.text);
  // Group-readable keys are the usual ssl-cert setup; only others are refused.
  EXPECT_EQ(refusal(tls("server.crt", "group.key")), "(accepted)");
}

}  // namespace
}  // namespace qevad
