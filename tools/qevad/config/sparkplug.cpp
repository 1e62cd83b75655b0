#include "config/sparkplug.hpp"

#include <array>
#include <utility>

#include "config.hpp"

namespace qevad {
namespace {

// True when `text` is well-formed UTF-8 (no overlong forms, no surrogates).
bool valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    unsigned code = 0;
    if (lead < 0x80) {
      ++i;
      continue;
    }
    if ((lead & 0xE0U) == 0xC0U) {
      length = 2;
      code = lead & 0x1FU;
    } else if ((lead & 0xF0U) == 0xE0U) {
      length = 3;
      code = lead & 0x0FU;
    } else if ((lead & 0xF8U) == 0xF0U) {
      length = 4;
      code = lead & 0x07U;
    } else {
      return false;
    }
    if (i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0U) != 0x80U) return false;
      code = code << 6U | (next & 0x3FU);
    }
    constexpr std::array<unsigned, 5> kSmallest{0, 0, 0x80, 0x800, 0x10000};
    if (code < kSmallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
      return false;
    i += length;
  }
  return true;
}

void check_id(Section& section, const char* key, const std::string& id) {
  if (section.find(key) == nullptr) return;
  if (auto problem = sparkplug_id_problem(id))
    section.fail(key,
                 "'" + id + "' is not a Sparkplug id: it " + *problem + " (no /, + or #, UTF-8)");
}

}  // namespace

std::optional<std::string> sparkplug_id_problem(std::string_view id) {
  if (id.empty()) return "is empty";
  for (const char c : id) {
    if (c == '/' || c == '+' || c == '#') return std::string("contains '") + c + "'";
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return "contains a control character";
  }
  if (!valid_utf8(id)) return "is not UTF-8";
  return std::nullopt;
}

void parse_sparkplug(Section& section, SparkplugConfig& sparkplug) {
  section.get("enabled", sparkplug.enabled);
  section.get("plain_topics", sparkplug.plain_topics);
  section.get("group_id", sparkplug.group_id);
  check_id(section, "group_id", sparkplug.group_id);
  for (auto [key, id] : {std::pair{"edge_node_id", &sparkplug.edge_node_id},
                         {"device_id", &sparkplug.device_id},
                         {"primary_host_id", &sparkplug.primary_host_id}}) {
    section.get(key, *id);
    if (!id->empty()) check_id(section, key, *id);
  }
  unsigned qos = static_cast<unsigned>(sparkplug.command_qos);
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
