// A server-side TLS session on a connected Asio socket, with OpenSSL reading and writing the
// socket itself: a read is one SSL_read straight into the caller's buffer, a write one
// SSL_write from it, and the socket is waited on only when OpenSSL asks for it. Asio's
// ssl::stream goes through a pair of memory BIOs and its own buffers instead and has OpenSSL
// free its record buffers after every record: a third of a small request's instructions
// (docs/performance.md).
//
// An operation that OpenSSL finishes at once completes before its call returns; one that needs
// the socket completes from the io_context. Errors are Asio's: asio::error::eof for the peer's
// close_notify, asio::ssl::error::stream_truncated for an end without one, OpenSSL's first
// error in asio::error::get_ssl_category(), else the socket's errno.
#pragma once

#include <openssl/ssl.h>

#include <asio/ip/tcp.hpp>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <memory>
#include <system_error>
#include <utility>

namespace qevad::tls {

class Stream {
 public:
  // Takes `socket` (made non-blocking here) and a new SSL of `context`, which OpenSSL keeps
  // alive for as long as the session lives. Throws std::runtime_error when OpenSSL cannot.
  Stream(asio::ip::tcp::socket socket, SSL_CTX* context);
  Stream(Stream&&) = delete;  // OpenSSL's BIO points at socket_
  Stream& operator=(Stream&&) = delete;

  asio::ip::tcp::socket& socket() { return socket_; }
  SSL* native_handle() { return ssl_.get(); }

  template <class Handler>  // void(std::error_code)
  void async_handshake(Handler handler) {
    drive([](SSL* ssl) { return SSL_do_handshake(ssl); },
          [handler = std::move(handler)](const std::error_code& error, std::size_t) mutable {
            handler(error);
          });
  }

  template <class Handler>  // void(std::error_code, std::size_t)
  void async_read_some(asio::mutable_buffer buffer, Handler handler) {
    drive([buffer](SSL* ssl) { return SSL_read(ssl, buffer.data(), clamped(buffer.size())); },
          std::move(handler));
  }

  // All of `buffer`, in one record for the sizes Modbus uses. OpenSSL wants a write that it
  // could not finish repeated with the same arguments, which the retry does.
  template <class Handler>  // void(std::error_code, std::size_t)
  void async_write(asio::const_buffer buffer, Handler handler) {
    drive([buffer](SSL* ssl) { return SSL_write(ssl, buffer.data(), clamped(buffer.size())); },
          std::move(handler));
  }

 private:
  struct SslDeleter {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
  };
  enum class Next { done, wait_read, wait_write, failed };
  struct Step {
    Next next;
    std::error_code error;
  };

  static int clamped(std::size_t size) { return size > INT_MAX ? INT_MAX : static_cast<int>(size); }
  // Empties the thread's OpenSSL error queue before an operation, as SSL_get_error needs.
  static void clear_errors();
  // What to do after an operation returned `result` (errno then in `saved_errno`).
  Step settle(int result, int saved_errno);

  template <class Operation, class Handler>
  void drive(Operation operation, Handler handler) {
    // Never on a closed socket: its descriptor may already be another connection's.
    if (!socket_.is_open()) return handler(asio::error::bad_descriptor, 0);
    clear_errors();
    errno = 0;
    const int result = operation(ssl_.get());
    const Step step = settle(result, errno);
    if (step.next == Next::done)
      return handler(std::error_code(), static_cast<std::size_t>(result));
    if (step.next == Next::failed) return handler(step.error, 0);
    socket_.async_wait(
        step.next == Next::wait_read ? asio::socket_base::wait_read : asio::socket_base::wait_write,
        [this, operation = std::move(operation),
         handler = std::move(handler)](const std::error_code& error) mutable {
          if (error) return handler(error, 0);
          drive(std::move(operation), std::move(handler));
        });
  }

  asio::ip::tcp::socket socket_;
  std::unique_ptr<SSL, SslDeleter> ssl_;
};

}  // namespace qevad::tls
