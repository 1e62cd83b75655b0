// The panel's HTTP front end on the server layer (listener.hpp, connection.hpp) and the event
// feed, all on one io_context run by one thread of its own: the page, the board document
// (GET /api/board), its live stream (GET /events) and, when writes are enabled, the write
// requests, which become the core's commands.
//
//   GET  /, /panel.js, /panel.css     the page (page_files.hpp)
//   GET  /api/board                   the board document
//   GET  /events                      Server-Sent Events: snapshot, then change / heartbeat
//   POST /api/outputs/N               {"value": 0|1}
//   POST /api/counters/N/start|stop|clear
//   POST /api/latches/N/clear
//
// A write needs writes enabled (else 403), an Origin, when sent, of this very server (else 403),
// the header "Authorization: Bearer TOKEN" or a client certificate whose role may make it (else
// 401) and, for an output, a JSON body (else 400/415). It is answered with the value read back.
// The board is polled for the panel only while a stream is open; without one, GET /api/board
// reads the board when asked.
#pragma once

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ssl/context.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "board_document.hpp"
#include "core/board_core.hpp"
#include "event_feed.hpp"
#include "listener.hpp"

namespace qevad::http {

// What a client certificate's role may write, or nothing when it has no role that is
// configured (then the token is needed).
using RoleAreas = std::function<std::optional<std::pair<std::string, WriteAreas>>(SSL*)>;

struct Settings {
  asio::ip::tcp::endpoint listen{asio::ip::make_address("127.0.0.1"), 8080};
  bool loopback_only = false;  // plain HTTP for this host only (while HTTPS is on)
  std::optional<asio::ip::tcp::endpoint> https;  // with `tls`
  std::shared_ptr<asio::ssl::context> tls;       // for new connections; each open one holds its own
  RoleAreas role_areas;
  std::vector<std::string> host_names;  // Host header names accepted beside IP literals, localhost
  bool writes = false;
  bool confirm_outputs = true;  // told to the page in the board document
  std::string token;            // required for writes by token; never empty when writes are on
  std::size_t max_streams = 128;
  std::chrono::milliseconds min_interval{100};  // between change events not sent at once
  std::chrono::milliseconds heartbeat{1000};
  ListenerLimits limits;
  ConnectionLimits connection;
};

class Server {
 public:
  Server(Settings settings, BoardCore& core);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds every listener (std::runtime_error naming the address when one cannot be bound), then
  // starts the thread. @return the addresses bound: plain HTTP, then HTTPS if on.
  std::vector<asio::ip::tcp::endpoint> start();
  // Ends every connection and stream and the thread; whenever it is called, before or after the
  // thread has begun to run.
  void stop();
  // New HTTPS connections take `tls` and `roles` (SIGHUP); those open keep their sessions.
  void reload_tls(std::shared_ptr<asio::ssl::context> tls, RoleAreas roles);

 private:
  Reply handle(const Request& request, const Peer& peer);
  Reply page_or_document(const Request& request);
  Reply events(const Request& request);
  Reply write(const Request& request, const Peer& peer, const std::vector<std::string_view>& path,
              Kind kind);
  bool host_allowed(const std::string& host) const;
  void follow();
  void on_update(const Update& update);

  Settings settings_;
  BoardCore& core_;
  PanelFacts facts_;
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  EventFeed feed_;
  Listener listener_;
  Subscription subscription_;  // while a stream is open
  bool following_ = false;
  std::thread thread_;
};

}  // namespace qevad::http
