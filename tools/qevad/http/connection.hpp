// One client connection of the panel's server, on the server's io_context (no thread of its
// own). It reads requests through the request reader's caps, with a deadline for the whole of
// each request, one for each reply to be taken and an idle time-out between the requests of a
// keep-alive connection; answers pipelined requests one by one, in arrival order; and can
// become a stream (a reply whose body is written piece by piece until the connection ends),
// which the event streams use. Replies carry a length or end with the connection: never chunked.
#pragma once

#include <asio/ip/address.hpp>
#include <asio/steady_timer.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "request_reader.hpp"
#include "transport.hpp"

namespace qevad::http {

class Connection;

struct Peer {
  asio::ip::address address;
  std::string text;    // "127.0.0.1:40000", "[::1]:40000": for the log
  SSL* tls = nullptr;  // the TLS session (its client certificate, if any); null on plain HTTP
};

struct Reply {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  std::vector<HeaderField> headers;  // beside the server's own
  bool close = false;                // close the connection after this reply
  // Set for a stream: the head goes out without a length, then this is called with the
  // connection, which from then on carries only what is sent to it, until it closes.
  std::function<void(const std::shared_ptr<Connection>&)> stream;

  // {"error": reason} with `status`.
  static Reply error(int status, const std::string& reason);
};

using Handler = std::function<Reply(const Request&, const Peer&)>;

struct ConnectionLimits {
  using duration = std::chrono::steady_clock::duration;
  RequestLimits request;
  duration request_time = std::chrono::seconds(5);  // a request's first byte to its last
  duration idle_time = std::chrono::seconds(5);     // waiting for a request to start
  duration reply_time = std::chrono::seconds(5);    // a reply, or a stream's event, to be taken
  std::size_t stream_backlog = 65536;  // a stream's bytes waiting; beyond, it is dropped
  std::vector<HeaderField> headers;    // sent with every reply
};

// What the connection tells its listener.
struct ConnectionEvents {
  std::function<void(Connection&)> streaming;  // it became a stream
  std::function<void(Connection&)> closed;     // it closed, for whatever reason
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(std::unique_ptr<Transport> transport, Peer peer, const ConnectionLimits& limits,
             const Handler& handler, ConnectionEvents events);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The TLS handshake, if any, within the request time; then requests.
  void start();
  // Ends the connection at once; the listener hears of it through `closed`.
  void close();

  // A stream's next piece; shared, since every stream is usually sent the same bytes. False
  // when the connection is closed, or now closes because the peer fell too far behind.
  bool send(std::shared_ptr<const std::string> bytes);

  // A stream whose piece in flight has not been taken within the reply time.
  bool stalled(std::chrono::steady_clock::time_point now) const;
  bool open() const { return !closed_; }
  bool streaming() const { return streaming_; }
  const Peer& peer() const { return peer_; }

 private:
  enum class Phase { handshake, idle, request, handling, replying, streaming, closing };

  void arm(std::chrono::steady_clock::time_point deadline);
  void expired();
  void read();
  void next();
  void answer(const Request* request, Reply reply);
  void write_queue();
  void finish(const char* why);

  std::unique_ptr<Transport> transport_;
  Peer peer_;
  const ConnectionLimits& limits_;
  const Handler& handler_;
  ConnectionEvents events_;
  asio::steady_timer deadline_;
  Phase phase_ = Phase::handshake;
  bool closed_ = false;
  bool streaming_ = false;
  bool reading_ = false;
  std::string in_;
  ReadProgress progress_;
  std::array<char, 4096> chunk_{};
  std::string head_;  // the reply being written
  std::string body_;
  std::deque<std::shared_ptr<const std::string>> queue_;  // a stream's pieces, the first in flight
  std::size_t queued_bytes_ = 0;
  bool writing_ = false;
  std::chrono::steady_clock::time_point write_started_;
  bool close_after_ = false;
};

// The reason phrase of a status code.
const char* status_reason(int status);

}  // namespace qevad::http
