#include "modbus/server.hpp"

#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>

#include <array>
#include <cstdio>
#include <cstring>

#include "log.hpp"
#include "status_text.hpp"

namespace qevad::modbus {

namespace {

std::string endpoint_text(const asio::ip::tcp::endpoint& endpoint) {
  const std::string address = endpoint.address().to_string();
  const std::string host = endpoint.address().is_v6() ? "[" + address + "]" : address;
  return host + ":" + std::to_string(endpoint.port());
}

}  // namespace

// ---- one connection ------------------------------------------------------------------------

class Server::Connection : public std::enable_shared_from_this<Server::Connection> {
 public:
  Connection(Server& server, asio::ip::tcp::socket socket)
      : server_(server),
        socket_(std::move(socket)),
        idle_(socket_.get_executor()),
        frame_(socket_.get_executor()) {
    std::error_code ignored;
    peer_.address = endpoint_text(socket_.remote_endpoint(ignored));
    socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
  }

  void start() {
    arm_idle();
    read();
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    std::error_code ignored;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    idle_.cancel();
    frame_.cancel();
  }

  const std::string& peer() const { return peer_.address; }

 private:
  void finish(const char* why) {
    if (closed_) return;
    log::debug("modbus: " + peer_.address + " closed: " + why);
    close();
    server_.closed(shared_from_this());
  }

  void drop_bad(const char* why) {
    ++server_.statistics_.bad_frames;
    log::info("modbus: " + peer_.address + " dropped: " + why);
    finish(why);
  }

  // Each request moves the idle deadline; the timer is only re-armed when it fires early, so a
  // busy connection costs no timer operation per request.
  void arm_idle() {
    idle_deadline_ = std::chrono::steady_clock::now() + server_.config_.idle_timeout;
    if (!idle_waiting_) wait_idle();
  }

  void wait_idle() {
    idle_waiting_ = true;
    idle_.expires_at(idle_deadline_);
    idle_.async_wait([self = shared_from_this()](const std::error_code& error) {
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
      if (!error && self->frame_armed_ && self->frame_.expiry() <= std::chrono::steady_clock::now())
        self->drop_bad("frame not complete within the frame time-out");
    });
  }

  void read() {
    socket_.async_read_some(
        asio::buffer(in_.data() + have_, in_.size() - have_),
        [self = shared_from_this()](const std::error_code& error, std::size_t n) {
          if (error) return self->finish(error == asio::error::eof ? "by the peer" : "read failed");
          self->have_ += n;
          self->next();
        });
  }

  // Serves the first complete frame in the buffer, or reads on.
  void next() {
    if (closed_) return;
    const FrameCheck check = check_frame({in_.data(), have_});
    if (check.state == FrameState::invalid) return drop_bad("wrong protocol identifier or length");
    if (check.state == FrameState::incomplete) {
      if (have_ > 0 && !frame_armed_) arm_frame();
      return read();
    }
    frame_armed_ = false;
    frame_.cancel();
    arm_idle();
    const std::size_t size = serve({in_.data(), check.size});
    std::memmove(in_.data(), in_.data() + check.size, have_ - check.size);
    have_ -= check.size;
    asio::async_write(socket_, asio::buffer(out_.data(), size),
                      [self = shared_from_this()](const std::error_code& error, std::size_t) {
                        if (error) return self->finish("write failed");
                        // Posted, so that a client with many frames waiting takes turns with
                        // the others.
                        asio::post(self->socket_.get_executor(), [self] { self->next(); });
                      });
  }

  std::size_t serve(std::span<const std::uint8_t> frame) {
    Server& s = server_;
    const Header header = read_header(frame);
    const auto pdu = frame.subspan(kHeaderSize);
    ++s.statistics_.requests;
    s.fail_safe_.request_arrived();
    Response response;
    Outcome outcome;
    if (s.config_.unit_id && header.unit != *s.config_.unit_id) {
      response.exception(pdu[0], Exception::gateway_target_failed);
      outcome.exception = Exception::gateway_target_failed;
    } else {
      const Decoded decoded = decode_request(pdu);
      if (decoded.exception) {
        response.exception(decoded.request.function, *decoded.exception);
        outcome.exception = decoded.exception;
      } else {
        outcome = modbus::serve(decoded.request, s.context_.core, s.settings_, s.statistics_, peer_,
                                response);
        const Request& r = decoded.request;
        if (!outcome.exception && (r.function == 0x05 || r.function == 0x0F) &&
            r.write_address < s.context_.core.identity().digital_outputs)
          s.fail_safe_.outputs_written();
      }
    }
    if (outcome.exception) {
      const auto code = static_cast<std::size_t>(*outcome.exception);
      if (code < s.statistics_.exceptions.size()) ++s.statistics_.exceptions[code];
      if (!outcome.failure.ok()) {
        s.statistics_.last_driver_status = outcome.failure.status;
        log::warning("modbus: " + peer_.address + ": " + outcome.failure.function +
                     " refused with " + qeva::status::text(outcome.failure.status) +
                     ", exception " + std::to_string(code));
      }
    }
    return encode_frame(header, response, out_.data());
  }

  Server& server_;
  asio::ip::tcp::socket socket_;
  asio::steady_timer idle_;
  std::chrono::steady_clock::time_point idle_deadline_;
  bool idle_waiting_ = false;
  asio::steady_timer frame_;
  bool frame_armed_ = false;
  bool closed_ = false;
  Peer peer_;
  std::array<std::uint8_t, 4 * kMaxFrame> in_{};
  std::size_t have_ = 0;
  std::array<std::uint8_t, kMaxFrame> out_{};
};

// ---- the server ----------------------------------------------------------------------------

Server::Server(Context& context, const Config& config)
    : context_(context),
      config_(config.modbus),
      settings_{config.modbus.word_order, config.modbus.writes},
      fail_safe_(context.io, context.core, statistics_, config),
      acceptor_(context.io) {}

Server::~Server() { stop(); }

void Server::start() {
  const asio::ip::tcp::endpoint endpoint(asio::ip::make_address(config_.listen.host),
                                         config_.listen.port);
  std::error_code error;
  acceptor_.open(endpoint.protocol(), error);
  if (!error) acceptor_.set_option(asio::ip::tcp::acceptor::reuse_address(true), error);
  if (!error) acceptor_.bind(endpoint, error);
  if (!error) acceptor_.listen(asio::socket_base::max_listen_connections, error);
  if (error)
    throw std::runtime_error("modbus: cannot listen on " + endpoint_text(endpoint) + ": " +
                             error.message());
  bound_ = endpoint_text(acceptor_.local_endpoint());
  // For whoever started us with port 0 (the tests): the address actually bound.
  std::printf("modbus listening on %s\n", bound_.c_str());
  std::fflush(stdout);
  log::info("modbus: listening on " + bound_ +
            (config_.writes.outputs || config_.writes.counters || config_.writes.configuration
                 ? std::string(", writes enabled for") +
                       (config_.writes.outputs ? " outputs" : "") +
                       (config_.writes.counters ? " counters" : "") +
                       (config_.writes.configuration ? " configuration" : "")
                 : std::string(", read-only")));
  accept();
}

std::string Server::describe() const { return "modbus " + bound_; }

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

void Server::accept() {
  acceptor_.async_accept([this](const std::error_code& error, asio::ip::tcp::socket socket) {
    if (stopping_ || error == asio::error::operation_aborted) return;
    if (!error) {
      std::error_code ignored;
      const auto peer = socket.remote_endpoint(ignored);
      if (!admitted(peer)) {
        ++statistics_.connections_refused;
        log::notice("modbus: refused " + endpoint_text(peer) + ": not in the allow-list");
        socket.close(ignored);
      } else if (connections_.size() >= config_.max_connections) {
        ++statistics_.connections_refused;
        log::notice("modbus: refused " + endpoint_text(peer) + ": " +
                    std::to_string(config_.max_connections) +
                    " connections open (max_connections)");
        socket.close(ignored);
      } else {
        auto connection = std::make_shared<Connection>(*this, std::move(socket));
        connections_.insert(connection);
        ++statistics_.connections_accepted;
        statistics_.connections_open = static_cast<std::uint32_t>(connections_.size());
        log::debug("modbus: connection from " + connection->peer());
        connection->start();
      }
    } else {
      log::warning("modbus: accept failed: " + error.message());
    }
    accept();
  });
}

void Server::closed(const std::shared_ptr<Connection>& connection) {
  connections_.erase(connection);
  statistics_.connections_open = static_cast<std::uint32_t>(connections_.size());
  if (connections_.empty() && !stopping_) fail_safe_.last_client_left();
}

void Server::stop() {
  if (stopping_) return;
  stopping_ = true;
  std::error_code ignored;
  acceptor_.close(ignored);
  for (const auto& connection : connections_) connection->close();
  connections_.clear();
  statistics_.connections_open = 0;
  fail_safe_.stop();
}

void Server::check(const Config& next) { FailSafe::check(next, context_.core.identity()); }

void Server::reload(const Config& config) {
  const ModbusConfig& next = config.modbus;
  if (next.listen.host != config_.listen.host || next.listen.port != config_.listen.port ||
      next.enabled != config_.enabled)
    log::notice("modbus: a new listen address or enabled takes effect at the next start");
  fail_safe_.reload(config);
  const Endpoint listen = config_.listen;
  const bool enabled = config_.enabled;
  config_ = next;
  config_.listen = listen;
  config_.enabled = enabled;
  settings_ = Settings{next.word_order, next.writes};
}

}  // namespace qevad::modbus
