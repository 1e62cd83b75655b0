// How every log line, status and URL names an address: "127.0.0.1:502", "[::1]:502" (an IPv6
// address in brackets, so the port stays readable).
#pragma once

#include <asio/ip/tcp.hpp>
#include <string>
#include <string_view>

namespace qevad {

std::string host_port_text(std::string_view host, unsigned port);
std::string endpoint_text(const asio::ip::tcp::endpoint& endpoint);

}  // namespace qevad
