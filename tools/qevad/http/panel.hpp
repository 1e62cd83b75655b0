// The web panel as a front end of qevad: its [http] configuration becomes the server's settings
// (the listeners, the write token, the limits), and the server runs on a thread of its own.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "front_end.hpp"
#include "server.hpp"

namespace qevad::http {

class WebPanel : public FrontEnd {
 public:
  WebPanel(Context& context, const Config& config);
  ~WebPanel() override;

  // What start() would refuse of `http` without the board (the write token's file), as the
  // same ConfigError; check() and --check-config call it.
  static void check_config(const HttpConfig& http);

  void start() override;
  void stop() override;
  void check(const Config& next) override;
  void reload(const Config& next) override;
  std::string describe() const override;

 private:
  void end();  // stop(), also for the destructor

  BoardCore& core_;
  HttpConfig config_;
  HttpsConfig https_;
  TlsConfig tls_;
  Roles roles_;
  std::string tls_digest_;  // of the files the running context was made from
  std::shared_ptr<asio::ssl::context> prepared_tls_;  // by check(), for reload()
  std::string prepared_digest_;
  std::unique_ptr<Server> server_;
  std::vector<asio::ip::tcp::endpoint> bound_;
};

}  // namespace qevad::http
