#include "tls/stream.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <sys/socket.h>

#include <asio/ssl/error.hpp>

#include <cerrno>
#include <cstdint>
#include <stdexcept>

namespace qevad::tls {

namespace {

// OpenSSL's socket BIO writes with write(2), which raises SIGPIPE when the peer has gone; this
// one sends with MSG_NOSIGNAL and is otherwise the same: the descriptor as it is, "try again"
// for EAGAIN, end of file marked for SSL_read's unexpected-EOF check.
int descriptor(BIO* bio) {
  return static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(bio)));
}

bool again(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

int socket_write(BIO* bio, const char* data, std::size_t size, std::size_t* written) {
  BIO_clear_retry_flags(bio);
  ssize_t n = 0;
  do {
    n = send(descriptor(bio), data, size, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n >= 0) {
    *written = static_cast<std::size_t>(n);
    return 1;
  }
  if (again(errno)) BIO_set_retry_write(bio);
  return 0;
}

int socket_read(BIO* bio, char* data, std::size_t size, std::size_t* read) {
  BIO_clear_retry_flags(bio);
  ssize_t n = 0;
  do {
    n = recv(descriptor(bio), data, size, 0);
  } while (n < 0 && errno == EINTR);
  if (n > 0) {
    *read = static_cast<std::size_t>(n);
    return 1;
  }
  if (n == 0) BIO_set_flags(bio, BIO_FLAGS_IN_EOF);
  if (n < 0 && again(errno)) BIO_set_retry_read(bio);
  return 0;
}

long socket_control(BIO* bio, int command, long, void*) {
  switch (command) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_EOF:
      return BIO_test_flags(bio, BIO_FLAGS_IN_EOF) != 0 ? 1 : 0;
    default:
      return 0;
  }
}

BIO_METHOD* socket_method() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR,
                                 "qevad socket");
    if (m != nullptr) {
      BIO_meth_set_write_ex(m, socket_write);
      BIO_meth_set_read_ex(m, socket_read);
      BIO_meth_set_ctrl(m, socket_control);
    }
    return m;
  }();
  return method;
}

}  // namespace

Stream::Stream(asio::ip::tcp::socket socket, SSL_CTX* context)
    : socket_(std::move(socket)), ssl_(SSL_new(context)) {
  BIO* bio = socket_method() != nullptr ? BIO_new(socket_method()) : nullptr;
  if (!ssl_ || bio == nullptr) {
    BIO_free(bio);
    throw std::runtime_error("tls: no session");
  }
  socket_.non_blocking(true);
  // The descriptor rides in the BIO's one pointer, as in OpenSSL's own socket BIO.
  BIO_set_data(bio, reinterpret_cast<void*>(  // NOLINT(performance-no-int-to-ptr)
                        static_cast<std::intptr_t>(socket_.native_handle())));
  BIO_set_init(bio, 1);
  SSL_set_bio(ssl_.get(), bio, bio);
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
