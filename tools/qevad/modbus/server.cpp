/*
 * Accepts Modbus connections, plain or over TLS, and runs each through a loop of reading bytes,
 * cutting out one frame, serving it and writing the answer. Server owns the listeners, settings,
 * statistics and the set of open connections; a Connection reads these through its reference, so
 * reloaded values reach sessions that are already open. Handlers hold a shared pointer to their
 * connection, which keeps it alive after the server has dropped it, and closed_ tells late ones to
 * do nothing. A reload needs check() first, because that is where the new TLS context is made.
 */
#include "modbus/server.hpp"

#include <asio/ssl/error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>

#include <array>
#include <cstdio>
#include <cstring>
#include <optional>

#include "endpoint_text.hpp"
#include "log.hpp"
#include "modbus/role_check.hpp"
#include "tls/server_context.hpp"
#include "tls/stream.hpp"

namespace qevad::modbus {

// ---- one connection ------------------------------------------------------------------------

class Server::Connection : public std::enable_shared_from_this<Server::Connection> {
 public:
  // A plain connection when `tls` is null, else a secure one whose handshake comes first; the
  // session keeps the context it was made with, so a reload never touches it.
  Connection(Server& server, Listener& listener, asio::ip::tcp::socket socket, SSL_CTX* tls)
      : server_(server),
        listener_(listener),
        idle_(socket.get_executor()),
        frame_(socket.get_executor()) {
    // The error code overloads are used because the peer may already be gone, and that must not
    // throw out of the accept handler.
    std::error_code ignored;
    peer_.address = endpoint_text(socket.remote_endpoint(ignored));
    socket.set_option(asio::ip::tcp::no_delay(true), ignored);
    if (tls != nullptr) {
      peer_.protocol = "mbaps";
      tls_.emplace(std::move(socket), tls);
    } else {
      plain_.emplace(std::move(socket));
    }
  }

  void start() {
    if (tls_) return handshake();
    arm_idle();
    read();
  }

  // Does not take the connection out of the server's set: stop() calls this while iterating over
  // that set. Handlers still pending run later and return on their error or on closed_.
  void close() {
    if (closed_) return;
    closed_ = true;
    std::error_code ignored;
    socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket().close(ignored);
    idle_.cancel();
    frame_.cancel();
  }

  const std::string& peer() const { return peer_.address; }
  Listener& listener() const { return listener_; }

 private:
  // For TLS this is the socket underneath, so close() shuts it down directly without a TLS closing
  // exchange.
  asio::ip::tcp::socket& socket() { return tls_ ? tls_->socket() : *plain_; }
  // Calls `f` with the stream the frames go through: the socket, or TLS over it.
  template <class F>
  void with_stream(F&& f) {
    if (tls_)
      f(*tls_);
    else
      f(*plain_);
  }
  const char* name() const { return peer_.protocol; }

  // The way a connection ends by itself, as opposed to stop(): it closes, then has the server
  // forget it. The closed_ test makes the first reason win, so a read that fails because of a
  // time-out is not reported again. The server's reference goes away here, and the calling
  // handler's own one keeps the object valid until it returns.
  void finish(const char* why) {
    if (closed_) return;
    log::debug(std::string(name()) + ": " + peer_.address + " closed: " + why);
    close();
    server_.closed(shared_from_this());
  }

  void drop_bad(const char* why) {
    ++server_.statistics_.bad_frames;
    log::info(std::string(name()) + ": " + peer_.address + " dropped: " + why);
    finish(why);
  }

  // The handshake has its own time-out; until it is done the connection counts against the
  // cap like any other, so a client that never finishes one only holds its own place.
  void handshake() {
    // Borrows the frame timer, which is free because no frame is read before the handshake is
    // done.
    frame_.expires_after(server_.mbaps_.handshake_timeout);
    frame_.async_wait([self = shared_from_this()](const std::error_code& error) {
      // Cancelling does not recall a handler that is already queued, so handshaken_ is tested too;
      // without it a handshake finishing just at the limit could still be refused.
      if (error || self->handshaken_ || self->closed_) return;
      self->refuse("no handshake within " +
                   std::to_string(self->server_.mbaps_.handshake_timeout.count()) + " ms");
    });
    tls_->async_handshake([self = shared_from_this()](const std::error_code& error) {
      // After a time-out the socket is closed and the handshake ends with an error; returning here
      // keeps that from being counted as a second refusal.
      if (self->closed_) return;
      self->frame_.cancel();
      SSL* ssl = self->tls_->native_handle();
      if (error) return self->refuse(tls::handshake_refusal(ssl, error));
      self->handshaken_ = true;
      const tls::CertificateRole role = tls::peer_role(ssl);
      // A problem with the role does not end the session. What the certificate gave is stored as
      // it is, and the roles table turns it into an effective role.
      if (!role.problem.empty())
        log::notice("mbaps: " + self->peer_.address +
                    ": no role taken from its certificate: " + role.problem);
      self->certificate_role_ = role.role;
      log::debug("mbaps: " + self->peer_.address + " connected, " + SSL_get_version(ssl) +
                 (SSL_session_reused(ssl) == 1 ? " resumed" : "") + ", role " +
                 self->server_.roles_.effective(self->certificate_role_));
      self->arm_idle();
      self->read();
    });
  }

  // The connection was counted as accepted when it came in, so a failed handshake appears in both
  // the accepted and the refused count.
  void refuse(const std::string& reason) {
    ++server_.statistics_.connections_refused;
    log::refusal("mbaps: refused " + peer_.address + " in the handshake: " + reason);
    finish("refused in the handshake");
  }

  // Each request moves the idle deadline; the timer is only re-armed when it fires early, so a
  // busy connection costs no timer operation per request.
  void arm_idle() {
    // Only the deadline moves while a wait is pending. With a time-out of 60 s, a request at
    // second 50 sets the deadline to 110; the timer still fires at 60, finds the deadline ahead
    // and waits again until 110.
    idle_deadline_ = std::chrono::steady_clock::now() + server_.config_.idle_timeout;
    if (!idle_waiting_) wait_idle();
  }

  void wait_idle() {
    idle_waiting_ = true;
    idle_.expires_at(idle_deadline_);
    idle_.async_wait([self = shared_from_this()](const std::error_code& error) {
      // Cleared before anything else, so that a later arm_idle() can start a new wait.
      self->idle_waiting_ = false;
      if (error || self->closed_) return;
      if (std::chrono::steady_clock::now() >= self->idle_deadline_)
        return self->finish("idle time-out");
      self->wait_idle();
    });
  }

  void arm_frame() {
    frame_armed_ = true;
    frame_.expires_after(server_.config_.frame_timeout);
    frame_.async_wait([self = shared_from_this()](const std::error_code& error) {
      // An old handler may already be queued when the timer is armed again for the next frame.
      // frame_armed_ is then true once more, but the expiry lies in the future, so the expiry test
      // keeps the old handler from dropping the connection.
      if (!error && self->frame_armed_ && self->frame_.expiry() <= std::chrono::steady_clock::now())
        self->drop_bad("frame not complete within the frame time-out");
    });
  }

  // Appends behind the have_ bytes already buffered. It is called at the start of a session and
  // when the buffer holds no complete frame, so bytes of a begun frame stay in place.
  void read() {
    with_stream([this](auto& stream) {
      stream.async_read_some(
          asio::buffer(in_.data() + have_, in_.size() - have_),
          [self = shared_from_this()](const std::error_code& error, std::size_t n) {
            if (error)
              return self->finish(error == asio::error::eof ||
                                          error == asio::ssl::error::stream_truncated
                                      ? "by the peer"
                                      : "read failed");
            self->have_ += n;
            self->next();
          });
    });
  }

  // Serves the first complete frame in the buffer, or reads on.
  void next() {
    // The connection may have been closed between the post in write() and this call.
    if (closed_) return;
    const FrameCheck check = check_frame({in_.data(), have_});
    if (check.state == FrameState::invalid) return drop_bad("wrong protocol identifier or length");
    if (check.state == FrameState::incomplete) {
      // Armed once per frame and not again for each piece that arrives, so a peer sending single
      // bytes cannot stretch the time-out. An empty buffer is left to the idle timer.
      if (have_ > 0 && !frame_armed_) arm_frame();
      return read();
    }
    frame_armed_ = false;
    frame_.cancel();
    arm_idle();
    // The request is a view into in_, so it must be served before the buffer is shifted. The
    // answer goes to out_ and is not affected by the shift.
    const std::size_t size = serve({in_.data(), check.size});
    // The ranges may overlap, hence memmove. With 20 bytes buffered and a frame of 12, the
    // remaining 8 move to the front and are looked at once the answer is written.
    std::memmove(in_.data(), in_.data() + check.size, have_ - check.size);
    have_ -= check.size;
    write(size);
  }

  // The answer in one write (over TLS one record).
  void write(std::size_t size) {
    // The next request is served only after this handler runs, which keeps out_ unchanged while
    // the write is using it and keeps answers in request order.
    auto written = [self = shared_from_this()](const std::error_code& error, std::size_t) {
      if (error) return self->finish("write failed");
      // Posted, so that a client with many frames waiting takes turns with the others.
      asio::post(self->idle_.get_executor(), [self] { self->next(); });
    };
    if (tls_)
      tls_->async_write(asio::buffer(out_.data(), size), std::move(written));
    else
      asio::async_write(*plain_, asio::buffer(out_.data(), size), std::move(written));
  }

  // Secure connections: the role's rights, taken again after every reload so that a new roles
  // table applies to sessions already open. Returns false (exception 1 set) when the role may
  // not make the request.
  bool permitted(const Request& request, Response& response) {
    Server& s = server_;
    // The server's generation starts at 1 and roles_seen_ at 0, so the first request takes this
    // branch too. That also fills role_writes, which is dereferenced below.
    if (roles_seen_ != s.roles_generation_) {
      roles_seen_ = s.roles_generation_;
      const std::string role = s.roles_.effective(certificate_role_);
      rights_ = s.roles_.rights(role);
      peer_.principal = "role " + role;
      peer_.role_writes =
          WriteAreas{rights_.write_outputs, rights_.write_counters, rights_.write_configuration};
    }
    const char* missing = missing_right(request, s.context_.core.identity(), rights_);
    if (missing == nullptr) return true;
    response.exception(request.function, Exception::illegal_function);
    // The refusal is passed to the core with the same origin details as a write, so it can be
    // attributed to the peer and its role.
    const Origin origin{peer_.protocol, peer_.address, peer_.principal, *peer_.role_writes};
    s.context_.core.refused(origin, "function " + std::to_string(request.function) + " needs " +
                                        std::string(missing) + " (exception 1)");
    return false;
  }

  // Answers one complete frame and returns the number of bytes placed in out_. The checks run in
  // order: unit identifier, decoding, role, then the register map; the first that fails sets the
  // exception and the later ones are skipped.
  std::size_t serve(std::span<const std::uint8_t> frame) {
    Server& s = server_;
    const Header header = read_header(frame);
    const auto pdu = frame.subspan(kHeaderSize);
    ++s.statistics_.requests;
    // Called before any check, so a request answered with an exception counts as an arrival as
    // well.
    s.fail_safe_.request_arrived();
    Response response;
    Outcome outcome;
    // Without a configured unit identifier, requests for any unit are served.
    if (s.config_.unit_id && header.unit != *s.config_.unit_id) {
      response.exception(pdu[0], Exception::gateway_target_failed);
      outcome.exception = Exception::gateway_target_failed;
    } else {
      const Decoded decoded = decode_request(pdu);
      if (decoded.exception) {
        response.exception(decoded.request.function, *decoded.exception);
        outcome.exception = decoded.exception;
      } else if (tls_ && !permitted(decoded.request, response)) {
        outcome.exception = Exception::illegal_function;
      } else {
        outcome =
            modbus::serve(decoded.request, s.context_.core, tls_ ? s.secure_settings_ : s.settings_,
                          s.statistics_, peer_, response);
        const Request& r = decoded.request;
        // Tells the fail-safe only about successful coil writes that begin at a digital output.
        // With 8 outputs, a write starting at coil 7 counts and one starting at coil 8 does not.
        if (!outcome.exception && (r.function == 0x05 || r.function == 0x0F) &&
            r.write_address < s.context_.core.identity().digital_outputs)
          s.fail_safe_.outputs_written();
      }
    }
    if (outcome.exception) {
      const auto code = static_cast<std::size_t>(*outcome.exception);
      // The code indexes the counter array directly, so a code beyond its size is left uncounted.
      if (code < s.statistics_.exceptions.size()) ++s.statistics_.exceptions[code];
      if (!outcome.failure.ok()) {
        s.statistics_.last_driver_status = outcome.failure.status;
        log::warning(std::string(name()) + ": " + peer_.address + ": " +
                     call_failure_text(outcome.failure) + ", exception " + std::to_string(code));
      }
    }
    return encode_frame(header, response, out_.data());
  }

  Server& server_;
  Listener& listener_;
  // Exactly one of plain_ and tls_ is set, by the constructor, and it stays so for the life of the
  // connection.
  std::optional<asio::ip::tcp::socket> plain_;
  std::optional<tls::Stream> tls_;
  bool handshaken_ = false;
  // Kept as the certificate gave it, not as the effective role, so that permitted() can evaluate
  // it again against a reloaded table.
  std::optional<std::string> certificate_role_;
  std::uint64_t roles_seen_ = 0;  // the roles table's generation that rights_ is from
  Rights rights_;
  asio::steady_timer idle_;
  std::chrono::steady_clock::time_point idle_deadline_;
  bool idle_waiting_ = false;
  asio::steady_timer frame_;  // the frame time-out; before that, the handshake's
  bool frame_armed_ = false;
  bool closed_ = false;
  Peer peer_;
  // Room for four frames of the largest size, so one read can bring in several requests; next()
  // still serves them one by one.
  std::array<std::uint8_t, 4 * kMaxFrame> in_{};
  std::size_t have_ = 0;
  std::array<std::uint8_t, kMaxFrame> out_{};
};

// ---- the server ----------------------------------------------------------------------------

namespace {

// Over the secure listener the role decides what may be written ([modbus.writes] is the plain
// listener's); the core narrows these to the role's areas.
constexpr ModbusConfig::Writes kRoleDecides{true, true, true};

}  // namespace

// The TLS context is made here and not in start(), so unusable certificates raise an error before
// any port is opened. fail_safe_ is given statistics_, which must therefore stay declared before
// it.
Server::Server(Context& context, const Config& config)
    : context_(context),
      config_(config.modbus),
      mbaps_(config.mbaps),
      tls_(config.tls),
      roles_(config.roles),
      settings_{config.modbus.word_order, config.modbus.writes},
      secure_settings_{config.modbus.word_order, kRoleDecides},
      fail_safe_(context.io, context.core, statistics_, config),
      plain_{asio::ip::tcp::acceptor(context.io), {}, 0},
      secure_{asio::ip::tcp::acceptor(context.io), {}, 0} {
  if (mbaps_.enabled) tls_context_ = make_tls_context(config);
}

// What stop() calls that can throw is asio's timer cancel, which throws only when the reactor
// itself has failed.
// NOLINTNEXTLINE(bugprone-exception-escape)
Server::~Server() { stop(); }

// Shared by the constructor and check(). It turns a runtime error into a ConfigError, so both
// report certificate trouble as a configuration fault.
tls::Context Server::make_tls_context(const Config& config) const {
  try {
    return tls::make_server_context(config.tls, tls::ClientCertificates::required, "qevad-mbaps");
  } catch (const std::runtime_error& error) {
    throw ConfigError(std::string("mbaps: ") + error.what());
  }
}

// Each step runs only if the ones before it succeeded, so the error reported is that of the first
// failure. The address reuse option has to be set before the bind to have an effect on it.
void Server::listen(Listener& listener, const std::string& host, std::uint16_t port,
                    const char* name) {
  const asio::ip::tcp::endpoint endpoint(asio::ip::make_address(host), port);
  std::error_code error;
  asio::ip::tcp::acceptor& acceptor = listener.acceptor;
  acceptor.open(endpoint.protocol(), error);
  if (!error) acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true), error);
  if (!error) acceptor.bind(endpoint, error);
  if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error)
    throw std::runtime_error(std::string(name) + ": cannot listen on " + endpoint_text(endpoint) +
                             ": " + error.message());
  listener.bound = endpoint_text(acceptor.local_endpoint());
  // For whoever started us with port 0 (the tests): the address actually bound.
  std::printf("%s listening on %s\n", name, listener.bound.c_str());
  // Standard output is buffered when it goes to a pipe, so without the flush a waiting parent
  // process might not see the line.
  std::fflush(stdout);
}

void Server::start() {
  if (config_.enabled) {
    listen(plain_, config_.listen.host, config_.listen.port, "modbus");
    log::info("modbus: listening on " + plain_.bound +
              (config_.writes.outputs || config_.writes.counters || config_.writes.configuration
                   ? std::string(", writes enabled for") +
                         (config_.writes.outputs ? " outputs" : "") +
                         (config_.writes.counters ? " counters" : "") +
                         (config_.writes.configuration ? " configuration" : "")
                   : std::string(", read-only")));
    accept(plain_);
  }
  // The secure listener second: its line follows the plain one's.
  if (mbaps_.enabled) {
    listen(secure_, mbaps_.host, mbaps_.port, "mbaps");
    log::info("mbaps: listening on " + secure_.bound + ", client certificates of " + tls_.ca_file +
              ", default role " + roles_.default_role);
    accept(secure_);
  }
}

std::string Server::describe() const {
  std::string text;
  if (config_.enabled) text = "modbus " + plain_.bound;
  if (mbaps_.enabled) text += (text.empty() ? "mbaps " : ", mbaps ") + secure_.bound;
  return text;
}

// Used for both listeners. The byte count, 4 or 16, tells the network which address family it is
// given. An empty list admits nobody.
bool Server::admitted(const asio::ip::tcp::endpoint& peer) const {
  const asio::ip::address address = peer.address();
  for (const Network& network : config_.allow) {
    if (address.is_v4()) {
      const auto bytes = address.to_v4().to_bytes();
      if (network.contains(bytes.data(), bytes.size())) return true;
    } else {
      const auto bytes = address.to_v6().to_bytes();
      if (network.contains(bytes.data(), bytes.size())) return true;
    }
  }
  return false;
}

// Keeps one accept pending per listener by calling itself from the handler, after a refusal or a
// failed accept as well. Only stopping ends the chain.
void Server::accept(Listener& listener) {
  listener.acceptor.async_accept(
      [this, &listener](const std::error_code& error, asio::ip::tcp::socket socket) {
        if (stopping_ || error == asio::error::operation_aborted) return;
        const bool secure = &listener == &secure_;
        const char* name = secure ? "mbaps" : "modbus";
        // Each listener has its own cap and its own count, so plain clients cannot use up the
        // places of secure ones. With a cap of 4, a fifth connection is accepted by the socket and
        // closed at once.
        const unsigned cap = secure ? mbaps_.max_connections : config_.max_connections;
        if (!error) {
          std::error_code ignored;
          const auto peer = socket.remote_endpoint(ignored);
          if (!admitted(peer)) {
            ++statistics_.connections_refused;
            log::refusal(std::string(name) + ": refused " + endpoint_text(peer) +
                         ": not in the allow-list");
            socket.close(ignored);
          } else if (listener.open >= cap) {
            ++statistics_.connections_refused;
            log::refusal(std::string(name) + ": refused " + endpoint_text(peer) + ": " +
                         std::to_string(cap) + " connections open (" +
                         (secure ? "mbaps.max_connections)" : "max_connections)"));
            socket.close(ignored);
          } else {
            auto connection = std::make_shared<Connection>(*this, listener, std::move(socket),
                                                           secure ? tls_context_.get() : nullptr);
            // Registered and counted before start(), so that closed() finds an entry to remove
            // however early the connection ends.
            connections_.insert(connection);
            ++listener.open;
            ++statistics_.connections_accepted;
            // Covers both listeners together, unlike the listener's own count.
            statistics_.connections_open = static_cast<std::uint32_t>(connections_.size());
            log::debug(std::string(name) + ": connection from " + connection->peer());
            connection->start();
          }
        } else {
          log::warning(std::string(name) + ": accept failed: " + error.message());
        }
        accept(listener);
      });
}

void Server::closed(const std::shared_ptr<Connection>& connection) {
  // Counts down only if the connection was still in the set, so a repeated call cannot take the
  // unsigned count below zero.
  if (connections_.erase(connection) != 0) --connection->listener().open;
  statistics_.connections_open = static_cast<std::uint32_t>(connections_.size());
  // Reached only when neither listener has a connection left. The flag keeps a shutdown from being
  // taken for the last client leaving.
  if (connections_.empty() && !stopping_) fail_safe_.last_client_left();
}

void Server::stop() {
  if (stopping_) return;
  // Set first, so that accept handlers still queued return without creating new connections.
  stopping_ = true;
  std::error_code ignored;
  plain_.acceptor.close(ignored);
  secure_.acceptor.close(ignored);
  // close() does not report back to the server, which is why the set and the counts are reset by
  // hand below.
  for (const auto& connection : connections_) connection->close();
  connections_.clear();
  plain_.open = secure_.open = 0;
  statistics_.connections_open = 0;
  fail_safe_.stop();
}

void Server::check(const Config& next) {
  FailSafe::check(next, context_.core.identity());
  // Drops a context left from an earlier check whose reload did not follow; otherwise a later
  // reload could install outdated certificates.
  checked_tls_context_.reset();
  if (!mbaps_.enabled) return;
  try {
    // Built here because this step can fail. The context in use is not touched until reload()
    // replaces it.
    checked_tls_context_ = make_tls_context(next);
  } catch (const ConfigError& error) {
    log::error(std::string(error.what()) + "; the secure listener keeps its certificates");
    throw;
  }
}

void Server::reload(const Config& config) {
  const ModbusConfig& next = config.modbus;
  // Which listeners run and where is fixed at start (a reload that changes it is refused).
  fail_safe_.reload(config);
  // Connections read these settings through the server, so open sessions get the new time-outs the
  // next time a timer is armed. The allow-list matters only for connections accepted from now on.
  config_ = next;
  settings_ = Settings{next.word_order, next.writes};
  secure_settings_ = Settings{next.word_order, kRoleDecides};
  // Only these two fields are copied; the host, port and enabled flag keep describing the listener
  // that is actually running. A lowered cap closes no session, it only refuses new ones until
  // enough have left.
  mbaps_.max_connections = config.mbaps.max_connections;
  mbaps_.handshake_timeout = config.mbaps.handshake_timeout;
  roles_ = config.roles;
  // Makes each secure session take its rights again at its next request.
  ++roles_generation_;
  if (checked_tls_context_) {
    // Updated together with the context, so the stored TLS settings match the certificates in use.
    tls_ = config.tls;
    tls_context_ = std::move(checked_tls_context_);
    log::info("mbaps: certificates reloaded; open sessions keep theirs");
  }
}

}  // namespace qevad::modbus
