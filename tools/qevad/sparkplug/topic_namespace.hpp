// The Sparkplug B topic namespace of one edge node with one device:
//
//   spBv1.0/GROUP/NBIRTH|NDEATH|NDATA|NCMD/NODE
//   spBv1.0/GROUP/DBIRTH|DDEATH|DDATA|DCMD/NODE/DEVICE
//   spBv1.0/STATE/HOST                         the primary host's state (JSON)
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "config/sparkplug.hpp"

namespace qevad::sparkplug {

constexpr std::string_view kNamespace = "spBv1.0";

enum class MessageType { nbirth, ndeath, ndata, ncmd, dbirth, ddeath, ddata, dcmd };

// "NBIRTH", ...
std::string_view type_name(MessageType type);

class TopicNamespace {
 public:
  TopicNamespace(std::string group, std::string node, std::string device);
  // The configured ids, else the defaults: the host name for the node, MODEL-HOST for the
  // device ("QEVA-3105-plc7"; a character an id cannot hold becomes '_').
  static TopicNamespace configured(const SparkplugConfig& config, const std::string& host,
                                   const std::string& model);

  const std::string& group() const { return group_; }
  const std::string& node() const { return node_; }
  const std::string& device() const { return device_; }

  // The topic of a node message (N...) or of the device's message (D...).
  std::string topic(MessageType type) const;
  static std::string state_topic(std::string_view host);

  // Which of NCMD / DCMD `topic` is for this node and device; nothing for any other topic.
  std::optional<MessageType> command(std::string_view topic) const;

 private:
  std::string group_, node_, device_;
};

}  // namespace qevad::sparkplug
