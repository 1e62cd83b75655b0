// How every log line, status and URL names a socket's address: "127.0.0.1:502", "[::1]:502".
#pragma once

#include <asio/ip/tcp.hpp>
#include <string>

namespace qevad {

std::string endpoint_text(const asio::ip::tcp::endpoint& endpoint);

}  // namespace qevad
