#include "tls/stream.hpp"

#include <openssl/err.h>

#include <asio/ssl/error.hpp>

#include <stdexcept>

namespace qevad::tls {

Stream::Stream(asio::ip::tcp::socket socket, SSL_CTX* context)
    : socket_(std::move(socket)), ssl_(SSL_new(context)) {
  if (!ssl_) throw std::runtime_error("tls: no session");
  socket_.non_blocking(true);
  if (SSL_set_fd(ssl_.get(), static_cast<int>(socket_.native_handle())) != 1)
    throw std::runtime_error("tls: no session");
  SSL_set_accept_state(ssl_.get());
  // Whatever the socket has in one read, not a record's header and then its body.
  SSL_set_read_ahead(ssl_.get(), 1);
}

void Stream::clear_errors() {
  // Cheaper than clearing an empty queue, which OpenSSL 3 does slot by slot.
  if (ERR_peek_error() != 0) ERR_clear_error();
}

Stream::Step Stream::settle(int result, int saved_errno) {
  if (result > 0) return {Next::done, {}};
  switch (SSL_get_error(ssl_.get(), result)) {
    case SSL_ERROR_WANT_READ:
      return {Next::wait_read, {}};
    case SSL_ERROR_WANT_WRITE:
      return {Next::wait_write, {}};
    case SSL_ERROR_ZERO_RETURN:
      return {Next::failed, asio::error::eof};
    case SSL_ERROR_SYSCALL: {
      const unsigned long code = ERR_get_error();
      ERR_clear_error();
      if (code != 0)
        return {Next::failed, {static_cast<int>(code), asio::error::get_ssl_category()}};
      if (saved_errno != 0) return {Next::failed, {saved_errno, std::system_category()}};
      return {Next::failed, asio::ssl::error::stream_truncated};
    }
    default: {
      const unsigned long code = ERR_get_error();
      ERR_clear_error();
      if (ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING)
        return {Next::failed, asio::ssl::error::stream_truncated};
      return {Next::failed, {static_cast<int>(code), asio::error::get_ssl_category()}};
    }
  }
}

}  // namespace qevad::tls
