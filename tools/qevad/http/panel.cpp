#include "panel.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>

#include "endpoint_text.hpp"
#include "log.hpp"
#include "regular_file.hpp"
#include "tls/server_context.hpp"
#include "write_token.hpp"

namespace qevad::http {
namespace {

std::string url(const char* scheme, const asio::ip::tcp::endpoint& endpoint) {
  return std::string(scheme) + "://" + endpoint_text(endpoint) + "/";
}

// What a verified client certificate's role may write over HTTPS; nothing without a
// certificate (the default role is for certificates without a role, not for no certificate).
RoleAreas role_areas(const Roles& roles) {
  return [roles](SSL* ssl) -> std::optional<std::pair<std::string, WriteAreas>> {
    if (SSL_get0_peer_certificate(ssl) == nullptr || SSL_get_verify_result(ssl) != X509_V_OK)
      return std::nullopt;
    const std::string role = roles.effective(tls::peer_role(ssl).role);
    const Rights rights = roles.rights(role);
    return std::pair{
        role, WriteAreas{rights.write_outputs, rights.write_counters, rights.write_configuration}};
  };
}

// A refused token file as a configuration fault; outside systemd the default directory of the
// generated token does not exist, so the key to set is named.
ConfigError token_problem(const std::runtime_error& error, const HttpConfig& http) {
  return ConfigError{std::string(error.what()) +
                     (http.token_file.empty()
                          ? " (set [http] generated_token_file to a writable place, or token_file)"
                          : "")};
}

// The HTTPS side's OpenSSL context from [tls]: secure Modbus's settings, client certificates
// optional.
std::shared_ptr<asio::ssl::context> tls_context(const TlsConfig& tls) {
  auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  try {
    tls::configure_server(context->native_handle(), tls, tls::ClientCertificates::optional,
                          "qevad https");
  } catch (const std::runtime_error& error) {
    throw ConfigError(error.what());
  }
  return context;
}

// A digest of what the [tls] files hold: a certificate renewed over the same path is a change
// as much as a new path is. Throws ConfigError when a file cannot be read.
std::string tls_files_digest(const TlsConfig& tls) {
  constexpr std::size_t kMaxFile = std::size_t{4} << 20;  // a CA bundle, with room to spare
  std::string files;
  for (const std::string* path : {&tls.certificate_file, &tls.key_file, &tls.ca_file}) {
    std::string text = path->empty() ? std::string() : read_regular_file(*path, kMaxFile);
    files += std::to_string(text.size()) + ":" + text;
    OPENSSL_cleanse(text.data(), text.size());
  }
  std::string digest(EVP_MAX_MD_SIZE, '\0');
  unsigned int length = 0;
  const bool made =
      EVP_Digest(files.data(), files.size(), reinterpret_cast<unsigned char*>(digest.data()),
                 &length, EVP_sha256(), nullptr) == 1;
  OPENSSL_cleanse(files.data(), files.size());  // the key was in them
  if (!made) throw ConfigError("http: cannot take a digest of the [tls] files");
  digest.resize(length);
  return digest;
}

}  // namespace

WebPanel::WebPanel(Context& context, const Config& config)
    : core_(context.core),
      config_(config.http),
      https_(config.https),
      tls_(config.tls),
      roles_(config.roles) {}

WebPanel::~WebPanel() { end(); }

void WebPanel::start() {
  Settings settings;
  settings.listen = {asio::ip::make_address(config_.listen.host), config_.listen.port};
  settings.host_names = config_.host_names;
  settings.writes = config_.writes;
  settings.confirm_outputs = config_.confirm_outputs;
  settings.max_streams = config_.max_streams;
  settings.min_interval = std::chrono::milliseconds(1000 / config_.max_event_rate);
  settings.heartbeat = config_.heartbeat;
  if (config_.writes) {
    WriteToken token;
    try {
      token = load_write_token(config_.token_file, config_.generated_token_file);
    } catch (const std::runtime_error& error) {
      throw token_problem(error, config_);
    }
    settings.token = token.value;
    log::notice("http: writes enabled; the write token " +
                std::string(token.generated ? "was generated into " : "is read from ") +
                token.file);
  }
  if (https_.enabled) {
    tls_digest_ = tls_files_digest(tls_);
    settings.tls = tls_context(tls_);
    settings.https = asio::ip::tcp::endpoint(asio::ip::make_address(https_.host), https_.port);
    settings.loopback_only = !https_.plain_http_remote;
    settings.role_areas = role_areas(roles_);
  }
  server_ = std::make_unique<Server>(std::move(settings), core_);
  bound_ = server_->start();
  log::info("http: web panel on " + url("http", bound_.front()) +
            (https_.enabled && !https_.plain_http_remote ? " (for this host only)" : ""));
  if (bound_.size() > 1) log::info("http: HTTPS on " + url("https", bound_[1]));
}

void WebPanel::check_config(const HttpConfig& http) {
  if (!http.enabled || !http.writes) return;
  try {
    check_write_token(http.token_file, http.generated_token_file);
  } catch (const std::runtime_error& error) {
    throw token_problem(error, http);
  }
}

void WebPanel::stop() { end(); }

void WebPanel::end() {
  if (!server_) return;
  server_->stop();
  server_.reset();
}

void WebPanel::check(const Config& next) {
  check_config(next.http);
  // New certificates are loaded here, so that a bad one refuses the reload and keeps the old.
  prepared_tls_.reset();
  if (!server_ || !https_.enabled || !next.https.enabled) return;
  try {
    std::string digest = tls_files_digest(next.tls);
    if (next.tls == tls_ && next.roles == roles_ && digest == tls_digest_) return;
    prepared_tls_ = tls_context(next.tls);
    prepared_digest_ = std::move(digest);
  } catch (const ConfigError& error) {
    log::error(std::string(error.what()) + "; HTTPS keeps its certificates");
    throw;
  }
}

void WebPanel::reload(const Config& next) {
  if (prepared_tls_) {
    server_->reload_tls(std::move(prepared_tls_), role_areas(next.roles));
    prepared_tls_.reset();
    tls_ = next.tls;
    tls_digest_ = std::move(prepared_digest_);
    roles_ = next.roles;
    log::info("http: HTTPS takes the new [tls] and [roles] for new connections");
  }
  // [http] and [https] are the panel's from start: a reload that changes them never gets here
  // (config/start_only.cpp).
}

std::string WebPanel::describe() const {
  if (bound_.empty()) return "http";
  std::string text = "http " + url("http", bound_.front());
  if (bound_.size() > 1) text += " " + url("https", bound_[1]);
  return text;
}

}  // namespace qevad::http
