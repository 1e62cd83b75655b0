/*
 * Passes address and port to the shared host_port_text, which does the formatting.
 */
#include "endpoint_text.hpp"

#include "host_port.hpp"

namespace qevad {

std::string endpoint_text(const asio::ip::tcp::endpoint& endpoint) {
  return qeva::text::host_port_text(endpoint.address().to_string(), endpoint.port());
}

}  // namespace qevad
