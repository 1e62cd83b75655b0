/*
 * Gives a connection one asynchronous byte stream over either a bare TCP socket or a TLS session
 * on one, behind the same virtual interface. The two factories choose the class and take over the
 * socket; a caller then starts with handshake(), goes on to read and write, and may end sending
 * before it closes. Handlers are passed on to asio, while the shutdown and close calls act at once
 * and drop their errors, since the peer may already be gone.
 */
#include "transport.hpp"

#include <asio/ssl/stream.hpp>
#include <asio/write.hpp>

namespace qevad::http {
namespace {

class PlainTransport final : public Transport {
 public:
  explicit PlainTransport(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}

  void handshake(Shaken done) override {
    // Posted, not called here, so that done runs after handshake() has returned, as it does with
    // TLS.
    asio::post(socket_.get_executor(), [done = std::move(done)] { done({}); });
  }
  void read_some(asio::mutable_buffer buffer, Done done) override {
    socket_.async_read_some(buffer, std::move(done));
  }
  void write(std::vector<asio::const_buffer> buffers, Done done) override {
    // async_write goes on after partial writes and keeps its own copy of the buffer list, but not
    // of the bytes listed.
    asio::async_write(socket_, buffers, std::move(done));
  }
  void shutdown_send() override {
    std::error_code ignored;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  }
  void close() override {
    std::error_code ignored;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }
  SSL* tls() override { return nullptr; }
  asio::any_io_executor executor() override { return socket_.get_executor(); }

 private:
  asio::ip::tcp::socket socket_;
};

class TlsTransport final : public Transport {
 public:
  // tls_ is declared before stream_ and so is set first; the stream must be built from *tls_,
  // because the parameter has been moved from by then.
  TlsTransport(asio::ip::tcp::socket socket, std::shared_ptr<asio::ssl::context> tls)
      : tls_(std::move(tls)), stream_(std::move(socket), *tls_) {}

  void handshake(Shaken done) override {
    stream_.async_handshake(asio::ssl::stream_base::server, std::move(done));
  }
  void read_some(asio::mutable_buffer buffer, Done done) override {
    stream_.async_read_some(buffer, std::move(done));
  }
  void write(std::vector<asio::const_buffer> buffers, Done done) override {
    asio::async_write(stream_, buffers, std::move(done));
  }
  void shutdown_send() override {
    std::error_code ignored;
    stream_.lowest_layer().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  }
  // No close_notify exchange: the peer may never answer it, and nothing follows a close.
  void close() override {
    std::error_code ignored;
    stream_.lowest_layer().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    stream_.lowest_layer().close(ignored);
  }
  // The handle belongs to the stream and goes with it; it exists from construction on, even before
  // the handshake.
  SSL* tls() override { return stream_.native_handle(); }
  asio::any_io_executor executor() override { return stream_.get_executor(); }

 private:
  std::shared_ptr<asio::ssl::context> tls_;  // outlives the stream made with it
  asio::ssl::stream<asio::ip::tcp::socket> stream_;
};

}  // namespace

std::unique_ptr<Transport> plain_transport(asio::ip::tcp::socket socket) {
  return std::make_unique<PlainTransport>(std::move(socket));
}

std::unique_ptr<Transport> tls_transport(asio::ip::tcp::socket socket,
                                         std::shared_ptr<asio::ssl::context> tls) {
  return std::make_unique<TlsTransport>(std::move(socket), std::move(tls));
}

}  // namespace qevad::http
