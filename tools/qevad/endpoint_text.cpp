#include "endpoint_text.hpp"

namespace qevad {

std::string host_port_text(std::string_view host, unsigned port) {
  const bool v6 = host.find(':') != std::string_view::npos;
  std::string text;
  if (v6) text += '[';
  text += host;
  if (v6) text += ']';
  return text + ":" + std::to_string(port);
}

std::string endpoint_text(const asio::ip::tcp::endpoint& endpoint) {
  return host_port_text(endpoint.address().to_string(), endpoint.port());
}

}  // namespace qevad
