// A connection's byte stream: plain TCP, or TLS over it, so that one connection type serves
// both listeners. Every operation runs on the socket's executor; close() ends whatever is
// pending at once (its handler sees an error).
#pragma once

#include <asio/buffer.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/context.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <system_error>
#include <vector>

using SSL = struct ssl_st;

namespace qevad::http {

class Transport {
 public:
  using Done = std::function<void(const std::error_code&, std::size_t)>;
  using Shaken = std::function<void(const std::error_code&)>;

  virtual ~Transport() = default;
  // TLS: the handshake; plain: done at once.
  virtual void handshake(Shaken done) = 0;
  virtual void read_some(asio::mutable_buffer buffer, Done done) = 0;
  // Writes all of `buffers`; they must stay valid until `done`.
  virtual void write(std::vector<asio::const_buffer> buffers, Done done) = 0;
  // Sends the end of the stream (TCP FIN); reading goes on.
  virtual void shutdown_send() = 0;
  virtual void close() = 0;
  // The TLS session once its handshake is done; null for plain TCP.
  virtual SSL* tls() = 0;
  virtual asio::any_io_executor executor() = 0;
};

std::unique_ptr<Transport> plain_transport(asio::ip::tcp::socket socket);
// The transport keeps `tls` for as long as it lives.
std::unique_ptr<Transport> tls_transport(asio::ip::tcp::socket socket,
                                         std::shared_ptr<asio::ssl::context> tls);

}  // namespace qevad::http
