// [sparkplug]: the board as a Sparkplug B edge node on the [mqtt] connection (docs/mqtt.md).
// The broker, its login and TLS, the analog deadband and the write switches are [mqtt]'s.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qevad {

class Section;

struct SparkplugConfig {
  bool enabled = false;
  bool plain_topics = true;  // the plain topics as well, on the same connection
  std::string group_id = "qeva";
  std::string edge_node_id;     // empty: the host name
  std::string device_id;        // empty: MODEL-HOST ("QEVA-3105-plc7")
  std::string primary_host_id;  // set: births wait for that host's STATE "online"
  int command_qos = 1;          // of the NCMD, DCMD and STATE subscriptions
  bool operator==(const SparkplugConfig&) const = default;
};

void parse_sparkplug(Section& section, SparkplugConfig& sparkplug);
// The edge node runs on the [mqtt] connection: enabled without it, it is refused (ConfigError).
void check_sparkplug(const SparkplugConfig& sparkplug, bool mqtt_enabled);

// Why `id` cannot be a group, edge node, device or host id ("contains '/'"); nothing when it
// can: not empty, no '/', '+', '#' or control character, UTF-8.
std::optional<std::string> sparkplug_id_problem(std::string_view id);

}  // namespace qevad
