/*
 * Reads [sparkplug] and refuses malformed ids at their place in the file. Whether [mqtt] is
 * enabled too is checked apart, by check_sparkplug(), so parsing does not depend on the order of
 * the two sections.
 */
#include "config/sparkplug.hpp"

#include <utility>

#include "config.hpp"

namespace qevad {
namespace {

// Checks only a key that is present in the file; a built-in default passes through unexamined.
void check_id(Section& section, const char* key, const std::string& id) {
  if (section.find(key) == nullptr) return;
  if (auto problem = sparkplug_id_problem(id))
    section.fail(key,
                 "'" + id + "' is not a Sparkplug id: it " + *problem + " (no /, + or #, UTF-8)");
}

}  // namespace

void parse_sparkplug(Section& section, SparkplugConfig& sparkplug) {
  section.get("enabled", sparkplug.enabled);
  section.get("plain_topics", sparkplug.plain_topics);
  section.get("group_id", sparkplug.group_id);
  check_id(section, "group_id", sparkplug.group_id);
  for (auto [key, id] : {std::pair{"edge_node_id", &sparkplug.edge_node_id},
                         {"device_id", &sparkplug.device_id},
                         {"primary_host_id", &sparkplug.primary_host_id}}) {
    section.get(key, *id);
    // An explicit "" equals leaving the key out for these three, while an empty group_id is
    // refused.
    if (!id->empty()) check_id(section, key, *id);
  }
  auto qos = static_cast<unsigned>(sparkplug.command_qos);
  section.get("command_qos", qos, 0, 1);
  sparkplug.command_qos = static_cast<int>(qos);
}

void check_sparkplug(const SparkplugConfig& sparkplug, bool mqtt_enabled) {
  if (sparkplug.enabled && !mqtt_enabled)
    throw ConfigError(
        "sparkplug: enabled, but [mqtt] is not: the edge node runs on the MQTT "
        "connection (set [mqtt] enabled = true)");
}

}  // namespace qevad
