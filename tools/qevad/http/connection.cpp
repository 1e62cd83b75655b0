/*
 * Runs one client connection as a chain of asynchronous steps. start() does the handshake, read()
 * fills in_, next() takes one request out of it and calls the handler, and answer() writes the
 * reply; then the connection goes back to next(), lingers and closes, or becomes a stream fed by
 * send(). phase_ tells what a finished read or an expired deadline means. Pending operations hold
 * a shared pointer to the connection, so they can complete after close() and must test closed_
 * before going on. There is no lock: calls belong on the transport's executor.
 */
#include "connection.hpp"

#include <asio/post.hpp>
#include <nlohmann/json.hpp>

#include "log.hpp"

namespace qevad::http {
namespace {

using Clock = std::chrono::steady_clock;

// After the last reply of a connection, what the peer still sends is read and dropped for this
// long: closing with unread bytes would reset the connection and could destroy the reply.
constexpr auto kLinger = std::chrono::seconds(1);

}  // namespace

// A status that a reply uses needs a case here, or its status line says "Unknown".
const char* status_reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 411:
      return "Length Required";
    case 413:
      return "Content Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "Unknown";
  }
}

Reply Reply::error(int status, const std::string& reason) {
  Reply reply;
  reply.status = status;
  // dump() throws on text that is not valid UTF-8, so the reason must be valid.
  reply.body = nlohmann::json{{"error", reason}}.dump();
  return reply;
}

// Limits and handler are kept as references and must outlive the connection. The timer takes its
// executor from transport_, which is declared before it, because the parameter has been moved from
// by then. The object must be owned by a shared_ptr before start(), which uses shared_from_this().
Connection::Connection(std::unique_ptr<Transport> transport, Peer peer,
                       const ConnectionLimits& limits, const Handler& handler,
                       ConnectionEvents events)
    : transport_(std::move(transport)),
      peer_(std::move(peer)),
      limits_(limits),
      handler_(handler),
      events_(std::move(events)),
      deadline_(transport_->executor()) {}

void Connection::start() {
  phase_ = Phase::handshake;
  arm(Clock::now() + limits_.request_time);
  transport_->handshake([self = shared_from_this()](const std::error_code& error) {
    if (self->closed_) return;
    if (error) return self->finish("TLS handshake failed");
    // Set only now, so the request handler sees a session whose handshake is complete.
    self->peer_.tls = self->transport_->tls();
    self->phase_ = Phase::idle;
    self->arm(Clock::now() + self->limits_.idle_time);
    self->next();
  });
}

void Connection::close() {
  if (closed_) return;
  // Set first, so that handlers still to come, and a second close(), do nothing. Moving the timer
  // cancels its wait, which lets go of the reference held there. The listener is told last and
  // finds open() false.
  closed_ = true;
  transport_->close();
  deadline_.expires_at(Clock::time_point::max());
  queue_.clear();
  if (events_.closed) events_.closed(*this);
}

void Connection::finish(const char* why) {
  if (closed_) return;
  log::debug("http: " + peer_.text + " closed: " + why);
  close();
}

// One timer per connection, moved from phase to phase; a wait that completes after it was
// moved finds a later expiry and does nothing.
void Connection::arm(Clock::time_point deadline) {
  // Cancels the wait before it, whose handler then gets an error. Setting the expiry to max()
  // without a new wait, as done elsewhere, means no deadline at all.
  deadline_.expires_at(deadline);
  deadline_.async_wait([self = shared_from_this()](const std::error_code& error) {
    if (error || self->closed_ || self->deadline_.expiry() > Clock::now()) return;
    self->expired();
  });
}

void Connection::expired() {
  switch (phase_) {
    case Phase::handshake:
      return finish("TLS handshake not done in time");
    case Phase::idle:
      return finish("idle time-out");
    case Phase::request:
      // A read may still be in flight here. It is left to run, and since the phase is then
      // replying, its bytes are dropped instead of being added to the request.
      return answer(nullptr, Reply::error(408, "the request did not arrive in time"));
    case Phase::handling:
      return;
    case Phase::replying:
    case Phase::streaming:
      return finish("the reply was not taken in time");
    case Phase::closing:
      return finish("reply sent");
  }
}

void Connection::read() {
  // One read at a time, because they all use chunk_. This also lets answer() and the closing step
  // call read() without knowing whether one is running.
  if (reading_ || closed_) return;
  reading_ = true;
  transport_->read_some(asio::buffer(chunk_), [self = shared_from_this()](
                                                  const std::error_code& error, std::size_t size) {
    self->reading_ = false;
    if (self->closed_) return;
    // A peer that has sent all it will still gets the reply it is waiting for.
    if (error == asio::error::eof && self->phase_ == Phase::replying) return;
    if (error) return self->finish(error == asio::error::eof ? "by the peer" : "read failed");
    switch (self->phase_) {
      case Phase::idle:
        self->phase_ = Phase::request;
        // Armed at the first bytes only. With 5 seconds, data arriving after 3 and 4 seconds does
        // not move the deadline, so a slow sender cannot stretch a request.
        self->arm(Clock::now() + self->limits_.request_time);
        [[fallthrough]];
      case Phase::request:
        self->in_.append(self->chunk_.data(), size);
        return self->next();
      case Phase::streaming:
      case Phase::closing:
      case Phase::replying:
        // Nothing more is taken on this connection; reading only notices its end.
        return self->read();
      case Phase::handshake:
      case Phase::handling:
        return;
    }
  });
}

// Serves the first complete request in the buffer, or reads on.
void Connection::next() {
  if (closed_) return;
  // Whoever set the connection idle has armed the idle time-out already, so only the read is
  // started.
  if (in_.empty()) {
    phase_ = Phase::idle;
    return read();
  }
  // Bytes left over from a pipelined request: no read will start this request's clock, so it
  // starts here.
  if (phase_ == Phase::idle) {
    phase_ = Phase::request;
    arm(Clock::now() + limits_.request_time);
  }
  ReadResult result = read_request(in_, limits_.request, progress_);
  switch (result.state) {
    case ReadState::incomplete:
      return read();
    case ReadState::refused:
      log::debug("http: " + peer_.text + " refused: " + result.reason);
      return answer(nullptr, Reply::error(result.status, result.reason));
    case ReadState::complete:
      break;
  }
  // Takes off just the request served: of 300 bytes with a request of 120, the last 180 stay for
  // the next call. progress_ belongs to the request at the front, so it is reset with it.
  in_.erase(0, result.size);
  progress_ = {};
  phase_ = Phase::handling;
  // No deadline while the handler runs; it is called directly and holds up this thread until it
  // returns.
  deadline_.expires_at(Clock::time_point::max());
  Reply reply;
  try {
    reply = handler_(result.request, peer_);
  } catch (const std::exception& error) {
    log::error(std::string("http: request failed: ") + error.what());
    // The client gets a general text only; the exception's own words go to the log.
    reply = Reply::error(500, "internal error");
  }
  answer(&result.request, std::move(reply));
}

// The request is null when none could be read. head_ and body_ are members because the write only
// borrows them: they must stay unchanged until its handler runs.
void Connection::answer(const Request* request, Reply reply) {
  if (closed_) return;
  const bool stream = static_cast<bool>(reply.stream);
  // Without a request to go by (it could not be read) the connection cannot go on.
  close_after_ = reply.close || stream || request == nullptr || !request->keep_alive;
  head_ = "HTTP/1.1 " + std::to_string(reply.status) + " " + status_reason(reply.status) + "\r\n";
  for (const HeaderField& field : limits_.headers)
    head_ += field.name + ": " + field.value + "\r\n";
  for (const HeaderField& field : reply.headers) head_ += field.name + ": " + field.value + "\r\n";
  if (!reply.content_type.empty() && (stream || !reply.body.empty()))
    head_ += "Content-Type: " + reply.content_type + "\r\n";
  // A stream ends with the connection, which HTTP/1.0 and 1.1 clients alike understand.
  if (!stream) head_ += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
  // Must be tested first: a null request has set close_after_, so the branch after it can rely on
  // having one.
  if (close_after_)
    head_ += "Connection: close\r\n";
  else if (request->minor_version == 0)
    head_ += "Connection: keep-alive\r\n";
  head_ += "\r\n";
  // Comes after Content-Length was worked out: a HEAD request for a 512-byte body is told 512 and
  // sent no body.
  body_ = request != nullptr && request->method == "HEAD" ? std::string() : std::move(reply.body);

  // Set before read(), so that what arrives now is dropped and not taken for a request. A
  // connection that stays open does not read during the reply, and further requests wait in the
  // socket.
  phase_ = Phase::replying;
  arm(Clock::now() + limits_.reply_time);
  if (close_after_) read();  // to notice the peer's end, and drop what it still sends
  transport_->write({asio::buffer(head_), asio::buffer(body_)},
                    [self = shared_from_this(), stream = std::move(reply.stream)](
                        const std::error_code& error, std::size_t) {
                      if (self->closed_) return;
                      if (error) return self->finish("write failed");
                      if (stream) {
                        self->phase_ = Phase::streaming;
                        // Must be set before the stream function is called, since send() refuses
                        // pieces until then. The reply's deadline ends here too, as a stream may
                        // stay quiet for long.
                        self->streaming_ = true;
                        self->deadline_.expires_at(Clock::time_point::max());
                        if (self->events_.streaming) self->events_.streaming(*self);
                        stream(self);
                        return;
                      }
                      if (self->close_after_) {
                        self->phase_ = Phase::closing;
                        // Ends the sending side only; the connection closes when the peer ends its
                        // side or when kLinger is over.
                        self->transport_->shutdown_send();
                        self->arm(Clock::now() + kLinger);
                        return self->read();
                      }
                      self->phase_ = Phase::idle;
                      self->arm(Clock::now() + self->limits_.idle_time);
                      // Posted, so that a client with many requests waiting takes turns with the
                      // others.
                      asio::post(self->transport_->executor(), [self] { self->next(); });
                    });
}

bool Connection::stalled(std::chrono::steady_clock::time_point now) const {
  // Only a piece being written counts, so a stream with nothing to send is not stalled.
  return writing_ && now - write_started_ > limits_.reply_time;
}

bool Connection::send(std::shared_ptr<const std::string> bytes) {
  if (closed_ || !streaming_) return false;
  // The piece in flight counts too, until it is written. With a limit of 65536 and 65000 bytes
  // waiting, 536 more are accepted and 537 close the connection. The listener's closed callback
  // then runs inside this call, so a caller going through a list of streams must expect it to
  // change.
  if (queued_bytes_ + bytes->size() > limits_.stream_backlog) {
    finish("the stream fell behind");
    return false;
  }
  queued_bytes_ += bytes->size();
  queue_.push_back(std::move(bytes));
  // If a write is running, its handler finds the new piece in the queue; a second write must not
  // start beside it.
  if (!writing_) write_queue();
  return true;
}

// No timer per piece: a stream's owner asks stalled() now and then (EventFeed's heartbeat).
void Connection::write_queue() {
  writing_ = true;
  // Restarted for each piece, so stalled() measures one piece and not the whole queue.
  write_started_ = Clock::now();
  transport_->write({asio::buffer(*queue_.front())},
                    [self = shared_from_this()](const std::error_code& error, std::size_t) {
                      if (self->closed_) return;
                      if (error) return self->finish("write failed");
                      self->queued_bytes_ -= self->queue_.front()->size();
                      // Removed only now, because the queue's pointer keeps the bytes alive during
                      // the write. writing_ stays true until the queue is empty.
                      self->queue_.pop_front();
                      if (!self->queue_.empty()) return self->write_queue();
                      self->writing_ = false;
                    });
}

}  // namespace qevad::http
