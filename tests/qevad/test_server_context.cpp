// The TLS server settings, by handshakes in memory: a client with a good certificate gets TLS
// 1.3 (or 1.2 when it offers no more) and its role, resumes its session, and every client the
// secure listener must refuse is refused in the handshake with the reason the log gives.
#include <gtest/gtest.h>

#include <openssl/err.h>
#include <sys/stat.h>
#include <unistd.h>
#include <asio/ssl/error.hpp>

#include <filesystem>
#include <functional>
#include <string>

#include "certificates.hpp"
#include "tls/server_context.hpp"

namespace qevad::tls {
namespace {

using namespace qevad::testing;

using Ssl = std::unique_ptr<SSL, decltype(&SSL_free)>;
using ClientContext = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;

// Runs TLS handshakes between an OpenSSL client and the context from make_server_context(), within
// one process and without sockets. The fixture creates a CA, a server certificate and the files
// the configuration names; client() and client_certificate() then make the peer for each test.
// shake() drives both ends in turn and returns this struct, which owns the two connections, so
// that a test can ask for version, cipher, role or session afterwards. On a refusal, ok stays
// false and refusal holds the text of handshake_refusal().
struct Handshake {
  bool ok = false;
  std::string refusal;  // the server's reason
  Ssl server{nullptr, SSL_free};
  Ssl client{nullptr, SSL_free};
};

// Runs client and server over a BIO pair until both are done or the server gives up.
Handshake shake(SSL_CTX* server_context, SSL_CTX* client_context, SSL_SESSION* resume = nullptr) {
  // SSL_new() takes its own reference to the context, so the result may outlive the caller's
  // context pointers.
  Handshake h;
  h.server.reset(SSL_new(server_context));
  h.client.reset(SSL_new(client_context));
  BIO* client_end = nullptr;
  BIO* server_end = nullptr;
  // Size 0 asks for OpenSSL's default buffer. What one end writes the other reads, and an empty
  // buffer gives WANT_READ instead of blocking, which lets one thread play both sides.
  BIO_new_bio_pair(&client_end, 0, &server_end, 0);
  // Each connection takes over its end of the pair, for reading and writing alike, and frees it;
  // the raw pointers must not be freed here.
  SSL_set_bio(h.client.get(), client_end, client_end);
  SSL_set_bio(h.server.get(), server_end, server_end);
  SSL_set_connect_state(h.client.get());
  SSL_set_accept_state(h.server.get());
  // Has to come before the first handshake step, because the session is offered in the
  // ClientHello. The connection takes its own reference, so the caller still frees the one it
  // holds.
  if (resume != nullptr) SSL_set_session(h.client.get(), resume);
  bool client_done = false;
  bool server_done = false;
  // The bound ends a handshake that makes no progress; it then returns with ok false and an empty
  // refusal, which matches no expected reason.
  for (int round = 0; round < 20 && !(client_done && server_done); ++round) {
    if (!client_done) {
      const int r = SSL_do_handshake(h.client.get());
      if (r == 1)
        client_done = true;
      else if (const int e = SSL_get_error(h.client.get(), r);
               e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE)
        client_done = true;  // it gave up; the server says why it refused
    }
    if (!server_done) {
      // SSL_get_error() also looks at this thread's error queue, which the client shares. An error
      // left there by the client would be taken for the server's.
      ERR_clear_error();
      const int r = SSL_do_handshake(h.server.get());
      if (r == 1) {
        server_done = true;
        h.ok = true;
      } else if (const int e = SSL_get_error(h.server.get(), r);
                 e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
        // The queue's last error is wrapped in asio's SSL category, the form in which
        // handshake_refusal() takes it. Peeking leaves the entry in the queue.
        const std::error_code error(static_cast<int>(ERR_peek_last_error()),
                                    asio::error::get_ssl_category());
        h.refusal = handshake_refusal(h.server.get(), error);
        return h;
      }
    }
  }
  // TLS 1.3: the client's certificate is judged after the client is done; a session ticket
  // read settles the client's side.
  if (h.ok) {
    char byte = 0;
    // The session tickets travel ahead of this byte, so the client has to process them before
    // SSL_read() can return it. Without this step SSL_get1_session() could give a TLS 1.3 session
    // that cannot be resumed.
    SSL_write(h.server.get(), "x", 1);
    SSL_read(h.client.get(), &byte, 1);
  }
  return h;
}

// GoogleTest makes a new object for each test, so keys, CA and files are not carried from one test
// to the next. The keys are made with the members, before SetUp() signs anything with them.
class ServerContext : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_);
    // The CA comes first: it issues the server certificate below and those of
    // client_certificate(). It is self-signed, with its own key as the issuer's and no issuer
    // certificate.
    ca_ = make_certificate("ca", ca_key_.get(), ca_key_.get(), nullptr,
                           {{"basicConstraints", "critical,CA:TRUE"}}, 0, 3650);
    write_pem(path("ca.crt"), ca_.get());
    write_pem(path("server.crt"), make_certificate("server", server_key_.get(), ca_key_.get(),
                                                   ca_.get(), {{"extendedKeyUsage", "serverAuth"}})
                                      .get());
    write_pem(path("server.key"), server_key_.get());
    chmod(path("server.key").c_str(), 0600);
    // Positional: certificate, key, CA bundle.
    config_ = {path("server.crt"), path("server.key"), path("ca.crt")};
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  // A client that trusts the CA, with `certificate` (none when null), at most `max_version`.
  ClientContext client(X509* certificate, int max_version = TLS1_3_VERSION,
                       int min_version = TLS1_2_VERSION) {
    ClientContext context(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    SSL_CTX_set_min_proto_version(context.get(), min_version);
    SSL_CTX_set_max_proto_version(context.get(), max_version);
    // OpenSSL 3 does not offer TLS 1.1 at its default security level. Without level 0 the client
    // would fail by itself, and the server would have no hello to refuse.
    if (max_version < TLS1_2_VERSION) SSL_CTX_set_security_level(context.get(), 0);
    // The store takes its own reference; the fixture keeps ca_.
    X509_STORE_add_cert(SSL_CTX_get_cert_store(context.get()), ca_.get());
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_session_cache_mode(context.get(), SSL_SESS_CACHE_CLIENT);
    if (certificate != nullptr) {
      SSL_CTX_use_certificate(context.get(), certificate);
      // The key is the fixture's client_key_ whatever the certificate, so each certificate passed
      // in must be made for that key, even one signed by another CA.
      SSL_CTX_use_PrivateKey(context.get(), client_key_.get());
    }
    return context;
  }
  // The days count from now: -30 to -1 gives a certificate that ended yesterday, 1 to 30 one that
  // starts tomorrow.
  Certificate client_certificate(const std::vector<std::pair<std::string, std::string>>& extensions,
                                 long from_days = 0, long to_days = 30) {
    return make_certificate("client", client_key_.get(), ca_key_.get(), ca_.get(), extensions,
                            from_days, to_days);
  }

  // The process id keeps test processes that run at the same time out of each other's files.
  std::string dir_ = ::testing::TempDir() + "qevad-context-" + std::to_string(getpid());
  Key ca_key_ = make_key();
  Key server_key_ = make_key();
  Key client_key_ = make_key();
  Certificate ca_{nullptr, X509_free};
  TlsConfig config_;
};

const std::pair<std::string, std::string> kClientAuth{"extendedKeyUsage", "clientAuth"};
const std::pair<std::string, std::string> kOperator{kRoleOid, "ASN1:UTF8String:operator"};

TEST_F(ServerContext, GoodClientGetsTls13ItsRoleAndResumes) {
  const Context server = make_server_context(config_, ClientCertificates::required, "test");
  const Certificate certificate = client_certificate({kClientAuth, kOperator});
  const ClientContext context = client(certificate.get());
  const Handshake first = shake(server.get(), context.get());
  ASSERT_TRUE(first.ok) << first.refusal;
  EXPECT_EQ(SSL_version(first.server.get()), TLS1_3_VERSION);
  EXPECT_EQ(peer_role(first.server.get()).role.value_or("(none)"), "operator");

  // This is a reference of the test's own, to be freed once the second handshake has used it.
  SSL_SESSION* session = SSL_get1_session(first.client.get());
  ASSERT_NE(session, nullptr);
  // The same server context is used again, as it holds what is needed to accept its own sessions.
  // A resumed handshake sends no certificate, so the role checked below has to come from the
  // session.
  const Handshake again = shake(server.get(), context.get(), session);
  SSL_SESSION_free(session);
  ASSERT_TRUE(again.ok) << again.refusal;
  EXPECT_TRUE(SSL_session_reused(again.server.get()));
  EXPECT_EQ(peer_role(again.server.get()).role.value_or("(none)"), "operator");
}

TEST_F(ServerContext, Tls12ClientGetsAnAeadCipherAndResumes) {
  const Context server = make_server_context(config_, ClientCertificates::required, "test");
  const Certificate certificate = client_certificate({kClientAuth});
  const ClientContext context = client(certificate.get(), TLS1_2_VERSION);
  const Handshake first = shake(server.get(), context.get());
  ASSERT_TRUE(first.ok) << first.refusal;
  EXPECT_EQ(SSL_version(first.server.get()), TLS1_2_VERSION);
  // ECDSA in the name depends on the server's key too: make_key() must give an elliptic curve key.
  EXPECT_STREQ(SSL_get_cipher_name(first.server.get()), "ECDHE-ECDSA-AES128-GCM-SHA256");
  // A certificate without a role completes the handshake; what such a client may do is not decided
  // here.
  EXPECT_FALSE(peer_role(first.server.get()).role.has_value());
  SSL_SESSION* session = SSL_get1_session(first.client.get());
  const Handshake again = shake(server.get(), context.get(), session);
  SSL_SESSION_free(session);
  ASSERT_TRUE(again.ok) << again.refusal;
  EXPECT_TRUE(SSL_session_reused(again.server.get()));
}

// OpenSSL 3 refuses a client's renegotiation unless allowed; the server's option keeps it so
// whatever else is set.
TEST_F(ServerContext, Tls12RenegotiationIsRefused) {
  const Context server = make_server_context(config_, ClientCertificates::required, "test");
  const Certificate certificate = client_certificate({kClientAuth});
  const ClientContext context = client(certificate.get(), TLS1_2_VERSION);
  Handshake h = shake(server.get(), context.get());
  ASSERT_TRUE(h.ok) << h.refusal;
  // This only marks the renegotiation as wanted; the SSL_do_handshake() calls in the loop carry it
  // out.
  ASSERT_EQ(SSL_renegotiate(h.client.get()), 1);
  bool renegotiated = false;
  for (int round = 0; round < 10 && !renegotiated; ++round) {
    // Success needs both: the handshake call returns 1 and no renegotiation is pending any more. A
    // return of 1 alone would not show that the requested handshake took place.
    renegotiated =
        SSL_do_handshake(h.client.get()) == 1 && SSL_renegotiate_pending(h.client.get()) == 0;
    char byte = 0;
    // Reading is what makes the server process the client's new hello. No data is expected, so the
    // result is ignored.
    SSL_read(h.server.get(), &byte, 1);
  }
  EXPECT_FALSE(renegotiated);
}

TEST_F(ServerContext, RefusedClientsAreRefusedInTheHandshakeWithTheReason) {
  const Context server = make_server_context(config_, ClientCertificates::required, "test");
  const Key stranger_key = make_key();
  const Certificate stranger_ca =
      make_certificate("other-ca", stranger_key.get(), stranger_key.get(), nullptr,
                       {{"basicConstraints", "CA:TRUE"}});
  struct Case {
    const char* name;
    Certificate certificate;
    int max_version;
    const char* refusal;
  };
  // The key usage row has a role and a valid chain, and is still refused: OpenSSL accepts a
  // certificate that has no extended key usage at all, so this rule is the server's own. The TLS
  // 1.2 rows show that the reasons do not depend on the version.
  Case cases[] = {
      {"no certificate", Certificate(nullptr, X509_free), TLS1_3_VERSION,
       "peer did not return a certificate"},
      {"no certificate, TLS 1.2", Certificate(nullptr, X509_free), TLS1_2_VERSION,
       "peer did not return a certificate"},
      {"another CA",
       make_certificate("client", client_key_.get(), stranger_key.get(), stranger_ca.get(),
                        {kClientAuth}),
       TLS1_3_VERSION, "unable to get local issuer certificate"},
      {"self-signed",
       make_certificate("client", client_key_.get(), client_key_.get(), nullptr, {kClientAuth}),
       TLS1_3_VERSION, "self-signed certificate"},
      {"expired", client_certificate({kClientAuth}, -30, -1), TLS1_3_VERSION,
       "certificate has expired"},
      {"not yet valid", client_certificate({kClientAuth}, 1, 30), TLS1_3_VERSION,
       "certificate is not yet valid"},
      {"no extended key usage", client_certificate({kOperator}), TLS1_3_VERSION,
       "no clientAuth extended key usage"},
      {"server usage only", client_certificate({{"extendedKeyUsage", "serverAuth"}}),
       TLS1_2_VERSION, "no clientAuth extended key usage"},
      {"TLS 1.1", client_certificate({kClientAuth}), TLS1_1_VERSION, "unsupported protocol"},
  };
  for (Case& c : cases) {
    // The lower bound follows the upper one down: a TLS 1.3 row offers 1.2 to 1.3, while the TLS
    // 1.1 row gets 1.1 for both and so offers nothing the server takes.
    const ClientContext context =
        client(c.certificate.get(), c.max_version, std::min(c.max_version, TLS1_2_VERSION));
    const Handshake h = shake(server.get(), context.get());
    EXPECT_FALSE(h.ok) << c.name;
    EXPECT_EQ(h.refusal, c.refusal) << c.name;
  }
}

// Optional means that a client may send no certificate; one that it does send is judged as
// strictly as when required.
TEST_F(ServerContext, OptionalClientCertificatesStillChecked) {
  const Context server = make_server_context(config_, ClientCertificates::optional, "test");
  const ClientContext anonymous = client(nullptr);
  EXPECT_TRUE(shake(server.get(), anonymous.get()).ok);
  const Certificate expired = client_certificate({kClientAuth}, -30, -1);
  const ClientContext old = client(expired.get());
  EXPECT_EQ(shake(server.get(), old.get()).refusal, "certificate has expired");
}

TEST_F(ServerContext, RequiredClientCertificatesNeedTheCaBundle) {
  TlsConfig no_ca = config_;
  no_ca.ca_file.clear();
  EXPECT_THROW(make_server_context(no_ca, ClientCertificates::required, "test"),
               std::runtime_error);
  TlsConfig missing = config_;
  missing.certificate_file = path("absent.crt");
  // EXPECT_THROW would check the type alone. The text matters here, because it must name the file
  // that could not be read.
  try {
    make_server_context(missing, ClientCertificates::required, "test");
    ADD_FAILURE() << "a missing certificate file was taken";
  } catch (const std::runtime_error& error) {
    EXPECT_NE(std::string(error.what()).find(path("absent.crt")), std::string::npos)
        << error.what();
  }
}

}  // namespace
}  // namespace qevad::tls
