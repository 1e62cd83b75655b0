/*
 * Sets up OpenSSL server contexts and tells what came of a handshake made with them.
 * make_server_context() creates a context and configure_server() fills it, installing
 * verify_peer() when there is a CA bundle. verify_peer() leaves a mark on the SSL when it refuses
 * a certificate for its usage, and handshake_refusal() looks for that mark first. Setup errors are
 * thrown with a reason taken from the thread's OpenSSL error queue.
 */
#include "tls/server_context.hpp"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace qevad::tls {

namespace {

// Marks an SSL whose client certificate lacked the clientAuth usage, for the log line.
int missing_client_usage_index() {
  // The slot is registered once for the process, so the writer and the reader of the mark use the
  // same index.
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// OpenSSL accepts a certificate without any extended key usage for every purpose; a client
// certificate here must name clientAuth. Either refusal is marked for the log line.
int verify_peer(int preverified, X509_STORE_CTX* store) {
  // OpenSSL calls this for the certificates of the chain; depth 0 is the client's own. CA
  // certificates keep OpenSSL's verdict, as they need not name clientAuth.
  if (X509_STORE_CTX_get_error_depth(store) != 0) return preverified;
  X509* certificate = X509_STORE_CTX_get_current_cert(store);
  const bool client_usage = (X509_get_extension_flags(certificate) & EXFLAG_XKUSAGE) != 0 &&
                            (X509_get_extended_key_usage(certificate) & XKU_SSL_CLIENT) != 0;
  const bool refused_usage =
      preverified != 1 && X509_STORE_CTX_get_error(store) == X509_V_ERR_INVALID_PURPOSE;
  if (preverified == 1 && client_usage) return 1;
  // Other refusals, such as an expired certificate, skip this block and keep their own error for
  // the log line.
  if (preverified == 1 || refused_usage) {
    auto* ssl =
        static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    // Any non-null pointer serves as the mark. The SSL itself is at hand, and the slot has no free
    // callback, so nothing is released through it.
    if (ssl != nullptr) SSL_set_ex_data(ssl, missing_client_usage_index(), ssl);
    X509_STORE_CTX_set_error(store, X509_V_ERR_INVALID_PURPOSE);
  }
  return 0;
}

// Takes the newest error and empties the queue, so that a later failure does not quote this one.
// The text is OpenSSL's static string and outlives the clearing.
std::string openssl_reason() {
  const unsigned long code = ERR_peek_last_error();
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  ERR_clear_error();
  return reason != nullptr ? reason : "unknown reason";
}

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what + ": " + openssl_reason());
}

}  // namespace

void configure_server(SSL_CTX* context, const TlsConfig& tls, ClientCertificates clients,
                      const std::string& session_scope) {
  // Errors left by earlier calls on this thread would otherwise turn up as the reason in fail().
  ERR_clear_error();
  if (SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(context, TLS1_3_VERSION) != 1)
    fail("tls: protocol versions");
  SSL_CTX_set_options(
      context, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  if (SSL_CTX_set_cipher_list(context, kTls12Ciphers) != 1 ||
      SSL_CTX_set_ciphersuites(context, kTls13Ciphers) != 1)
    fail("tls: cipher lists");
  if (SSL_CTX_set1_groups_list(context, kGroups) != 1) fail("tls: groups");

  SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_SERVER);
  SSL_CTX_sess_set_cache_size(context, kSessionCacheSize);
  SSL_CTX_set_timeout(context, kSessionLifetimeSeconds);
  // The length is checked before it is narrowed to unsigned. OpenSSL also needs this context set
  // to resume sessions once client certificates are verified.
  if (session_scope.size() > SSL_MAX_SID_CTX_LENGTH ||
      SSL_CTX_set_session_id_context(context,
                                     reinterpret_cast<const unsigned char*>(session_scope.data()),
                                     static_cast<unsigned>(session_scope.size())) != 1)
    fail("tls: session scope");

  if (SSL_CTX_use_certificate_chain_file(context, tls.certificate_file.c_str()) != 1)
    fail("tls: certificate_file '" + tls.certificate_file + "'");
  if (SSL_CTX_use_PrivateKey_file(context, tls.key_file.c_str(), SSL_FILETYPE_PEM) != 1)
    fail("tls: key_file '" + tls.key_file + "'");
  if (SSL_CTX_check_private_key(context) != 1)
    fail("tls: key_file '" + tls.key_file + "' and certificate_file '" + tls.certificate_file +
         "'");

  // Without a CA bundle no certificate is asked for, so peer_role() finds none. Where certificates
  // are required, setup stops here instead of letting clients in without one.
  if (tls.ca_file.empty()) {
    if (clients == ClientCertificates::required)
      throw std::runtime_error("tls: client certificates need ca_file");
    SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr);
    return;
  }
  if (SSL_CTX_load_verify_locations(context, tls.ca_file.c_str(), nullptr) != 1)
    fail("tls: ca_file '" + tls.ca_file + "'");
  // The CA names go to the client, so that it picks a certificate they issued.
  STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(tls.ca_file.c_str());
  if (names == nullptr) fail("tls: ca_file '" + tls.ca_file + "'");
  // The context takes ownership of the list, so it is not freed here.
  SSL_CTX_set_client_CA_list(context, names);
  int mode = SSL_VERIFY_PEER | SSL_VERIFY_CLIENT_ONCE;
  // Without this flag a client that sends no certificate still completes the handshake.
  if (clients == ClientCertificates::required) mode |= SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
  SSL_CTX_set_verify(context, mode, verify_peer);
}

Context make_server_context(const TlsConfig& tls, ClientCertificates clients,
                            const std::string& session_scope) {
  Context context(SSL_CTX_new(TLS_server_method()));
  if (!context) fail("tls: no context");
  configure_server(context.get(), tls, clients, session_scope);
  return context;
}

std::string handshake_refusal(SSL* ssl, const std::error_code& error) {
  // Asked before the verify result, which for the same refusal would give only OpenSSL's general
  // text about the certificate's purpose.
  if (ssl != nullptr && SSL_get_ex_data(ssl, missing_client_usage_index()) != nullptr)
    return "no clientAuth extended key usage";
  if (ssl != nullptr) {
    const long verdict = SSL_get_verify_result(ssl);
    // The result is also X509_V_OK when the client sent no certificate, so that case goes on to
    // the reason in `error`.
    if (verdict != X509_V_OK) return X509_verify_cert_error_string(verdict);
  }
  // Only values of this category are OpenSSL error codes; a socket's errno must not be looked up
  // in OpenSSL's table.
  if (error.category().name() == std::string_view("asio.ssl")) {
    const char* reason = ERR_reason_error_string(static_cast<unsigned long>(error.value()));
    if (reason != nullptr) return reason;
  }
  return error.message();
}

CertificateRole peer_role(SSL* ssl) {
  // A borrowed pointer that belongs to the session: it is not freed here, and the role is returned
  // as a copy.
  X509* certificate = SSL_get0_peer_certificate(ssl);
  if (certificate == nullptr) return {};
  return role_of(certificate);
}

}  // namespace qevad::tls
