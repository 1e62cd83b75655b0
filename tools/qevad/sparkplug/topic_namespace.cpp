/*
 * Builds the topic texts that messages are published under and recognises the two command topics.
 * configured() settles the three ids once, and topic() joins them for a message type. command()
 * goes the other way by building this node's own command topics and comparing, so the layout is
 * written in one place.
 */
#include "sparkplug/topic_namespace.hpp"

#include <array>
#include <utility>

namespace qevad::sparkplug {
namespace {

bool device_type(MessageType type) {
  return type == MessageType::dbirth || type == MessageType::ddeath || type == MessageType::ddata ||
         type == MessageType::dcmd;
}

// A default id from outside texts: what an id cannot hold replaced.
std::string usable_id(std::string text) {
  // The cast keeps bytes of multi-byte UTF-8 characters (0x80 and up) from counting as negative
  // and so as control characters. "plc/7" becomes "plc_7".
  for (char& c : text)
    if (c == '/' || c == '+' || c == '#' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
      c = '_';
  if (sparkplug_id_problem(text)) return "qeva";  // empty, or not UTF-8
  return text;
}

}  // namespace

std::string_view type_name(MessageType type) {
  // Indexed by the enum's value, so the order here must stay that of MessageType.
  constexpr std::array<std::string_view, 8> kNames{"NBIRTH", "NDEATH", "NDATA", "NCMD",
                                                   "DBIRTH", "DDEATH", "DDATA", "DCMD"};
  return kNames[static_cast<std::size_t>(type)];
}

TopicNamespace TopicNamespace::configured(const SparkplugConfig& config, const std::string& host,
                                          const std::string& model) {
  return {config.group_id, config.edge_node_id.empty() ? usable_id(host) : config.edge_node_id,
          config.device_id.empty() ? usable_id(model + "-" + host) : config.device_id};
}

TopicNamespace::TopicNamespace(std::string group, std::string node, std::string device)
    : group_(std::move(group)), node_(std::move(node)), device_(std::move(device)) {}

std::string TopicNamespace::topic(MessageType type) const {
  std::string topic =
      std::string(kNamespace) + "/" + group_ + "/" + std::string(type_name(type)) + "/" + node_;
  if (device_type(type)) topic += "/" + device_;
  return topic;
}

std::string TopicNamespace::state_topic(std::string_view host) {
  return std::string(kNamespace) + "/STATE/" + std::string(host);
}

std::optional<MessageType> TopicNamespace::command(std::string_view topic) const {
  // The whole topic must match, ids included: a DCMD for another device under this node gives
  // nothing.
  for (const MessageType type : {MessageType::ncmd, MessageType::dcmd})
    if (topic == this->topic(type)) return type;
  return std::nullopt;
}

}  // namespace qevad::sparkplug
