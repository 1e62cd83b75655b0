// The panel's HTTP front end: the page, the board document (GET /api/board), its live stream
// (GET /events) and, when writes are enabled, the write requests. It knows connections, headers
// and time-outs; what a write does on the board is the handler's business.
//
//   GET  /, /panel.js, /panel.css     the page (page_files.hpp)
//   GET  /api/board                   the board document
//   GET  /events                      Server-Sent Events: snapshot, then change / heartbeat
//   POST /api/outputs/N               {"value": 0|1}
//   POST /api/counters/N/start|stop|clear
//   POST /api/latches/N/clear
//
// A write needs writes enabled (else 403), an Origin, when sent, of this very server (else 403),
// the header "Authorization: Bearer TOKEN" (else 401) and, for an output, a JSON body (else 400).
// It is answered with the value read back from the board.
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "event_stream.hpp"

namespace httplib {
class Server;
}

namespace qevad::http {

struct Settings {
  std::string host = "127.0.0.1";
  int port = 8080;                      // 0: any free port (for tests)
  std::vector<std::string> host_names;  // Host header names accepted beside IP literals, localhost
  bool writes = false;
  std::string token;              // required for writes; never empty when writes are on
  std::size_t max_streams = 128;  // concurrent /events clients; more get 503
  std::size_t max_body = 1024;    // request body bytes; more get 413
};

enum class WriteKind { output, counter_start, counter_stop, counter_clear, latch_clear };

struct WriteRequest {
  WriteKind kind;
  unsigned channel;
  bool value;        // the output's new state (output writes only)
  std::string peer;  // "ADDRESS:PORT" of the client
};

// 200 and the read-back value, or an error status (404: no such channel, 502: the driver
// refused) with {"error": "..."}.
struct WriteReply {
  int status;
  nlohmann::json body;
};

using WriteHandler = std::function<WriteReply(const WriteRequest&)>;

class Server {
 public:
  Server(Settings settings, EventHub& hub, WriteHandler write);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and starts serving on a thread of its own. @return the port it listens on. Throws
  // std::runtime_error when the address cannot be bound.
  int start();
  // Ends the streams (the hub must be stopped first, see EventHub::stop), closes the listener and
  // waits for the workers.
  void stop();

 private:
  void routes();
  bool host_allowed(const std::string& host) const;

  Settings settings_;
  EventHub& hub_;
  WriteHandler write_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  std::atomic<std::size_t> streams_{0};
};

}  // namespace qevad::http
