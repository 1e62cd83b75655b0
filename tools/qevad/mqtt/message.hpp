// One MQTT publication as the publisher hands it to the client library.
#pragma once

#include <string>

namespace qevad::mqtt {

struct Message {
  std::string topic;
  std::string payload;
  int qos = 0;
  bool retain = true;
  bool operator==(const Message&) const = default;
};

}  // namespace qevad::mqtt
