/*
 * Turns board snapshots and incoming payloads into Sparkplug messages without doing any network
 * work: the methods hand back publications, board writes or a request to disconnect, and the
 * caller carries them out. next_will has to run before a connection is made, since the births of
 * that session repeat its bdSeq. connected then opens the session, and births, sent at once or
 * when the primary host is online, announce the names and aliases and record the values sent.
 * After that update, statistics and answered send data by alias alone. Commands become writes or a
 * rebirth, or are ignored with a reason.
 */
#include "sparkplug/edge_node.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <utility>

#include "analog_names.hpp"

namespace qevad::sparkplug {
namespace {

// Codes for the "Quality" property. A birth carries it only when the quality is not kGood; a data
// message also carries kGood once, when a metric recovers.
constexpr int kGood = 192;
constexpr int kBad = 0;
constexpr int kStale = 500;

constexpr const char* kBdSeq = "bdSeq";
constexpr const char* kRebirth = "Node Control/Rebirth";

// The node's metrics, in alias order (0, 1, ...).
enum NodeMetric : std::uint64_t {
  // The enumerator is the alias sent on the wire and also the index into kNodeNames.
  // node_metric_count, here 11, is the first alias left for device metrics.
  bd_seq,
  rebirth,
  model,
  firmware,
  qevad_version,
  library_version,
  published,
  connections,
  commands,
  ignored,
  refused,
  node_metric_count,
};
constexpr const char* kNodeNames[] = {
    kBdSeq,
    kRebirth,
    "Properties/Model",
    "Properties/Firmware Version",
    "Properties/qevad Version",
    "Properties/Library Version",
    "Statistics/Published",
    "Statistics/Connections",
    "Statistics/Commands",
    "Statistics/Ignored",
    "Statistics/Refused",
};
// Only the number of entries is checked, not their order: a new metric has to go to the same place
// in the enum and the table, and births has to add it as well.
static_assert(std::size(kNodeNames) == node_metric_count);

// The full form, for births and the death certificate: it binds name, alias and type together, so
// that later messages can do with the alias.
Metric named(std::string name, std::uint64_t alias, DataType type, Value value,
             std::uint64_t timestamp) {
  Metric metric;
  metric.name = std::move(name);
  metric.alias = alias;
  metric.timestamp = timestamp;
  metric.type = type;
  metric.value = std::move(value);
  return metric;
}

// The short form for data messages. It sets neither name nor type, so it makes sense only to a
// receiver that has seen the birth of this session.
Metric by_alias(std::uint64_t alias, Value value, std::uint64_t timestamp) {
  Metric metric;
  metric.alias = alias;
  metric.timestamp = timestamp;
  metric.value = std::move(value);
  return metric;
}

Property quality_property(int quality) {
  // The code travels as an unsigned 32-bit value although the declared type is int32, hence the
  // cast.
  return {"Quality", DataType::int32, static_cast<std::uint32_t>(quality)};
}

// Only a stale value keeps a code of its own; the other states that are not current, such as not
// finite, count as bad.
int quality_of(const Validity& validity) {
  if (validity.current()) return kGood;
  return validity.state == Validity::State::stale ? kStale : kBad;
}

// A metric as a command names it, for the log.
std::string label(const Metric& metric) {
  if (!metric.name.empty()) return "\"" + metric.name + "\"";
  return metric.alias ? "alias " + std::to_string(*metric.alias) : std::string("without a name");
}

template <class T>
const Point<T>* at(const std::vector<Point<T>>& points, unsigned channel) {
  // A snapshot may hold fewer points than the identity has channels; the null pointer then leads
  // to bad quality in sample.
  return channel < points.size() ? &points[channel] : nullptr;
}

}  // namespace

std::uint64_t milliseconds(std::chrono::system_clock::time_point time) {
  const auto count =
      std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
  // A time at or before the epoch gives 0, which births takes to mean that the snapshot has no
  // time of its own.
  return count > 0 ? static_cast<std::uint64_t>(count) : 0;
}

EdgeNode::EdgeNode(const Identity& identity, Settings settings)
    : identity_(identity), settings_(std::move(settings)) {
  // Device aliases continue where the node's end, and each equals first_device_alias_ plus the
  // metric's index in metrics_. find relies on this to go from alias to metric without a search,
  // so metrics_ must not be reordered or shortened later. With 8 inputs and 8 outputs, the inputs
  // get 11 to 18 and the outputs 19 to 26.
  first_device_alias_ = node_metric_count;
  const auto add = [this](std::string name, DataType type, Quantity quantity, unsigned channel) {
    const std::uint64_t alias = first_device_alias_ + metrics_.size();
    DeviceMetric metric;
    metric.name = std::move(name);
    metric.type = type;
    metric.quantity = quantity;
    metric.channel = channel;
    metric.alias = alias;
    metrics_.push_back(std::move(metric));
  };
  for (unsigned c = 0; c < identity.digital_inputs; ++c)
    add("Digital Inputs/" + std::to_string(c), DataType::boolean, Quantity::input, c);
  for (unsigned c = 0; c < identity.digital_outputs; ++c)
    add("Digital Outputs/" + std::to_string(c), DataType::boolean, Quantity::output, c);
  // Counters and latches belong to the digital inputs, so both loops run over that count. Each
  // counter takes two neighbouring aliases, value then running.
  for (unsigned c = 0; c < identity.digital_inputs; ++c) {
    add("Counters/" + std::to_string(c) + "/Value", DataType::uint32, Quantity::count, c);
    add("Counters/" + std::to_string(c) + "/Running", DataType::boolean, Quantity::running, c);
  }
  for (unsigned c = 0; c < identity.digital_inputs; ++c)
    add("Latches/" + std::to_string(c), DataType::boolean, Quantity::latch, c);
  for (unsigned c = 0; c < identity.analog_inputs; ++c) {
    const std::string base = "Analog Inputs/" + std::to_string(c) + "/";
    add(base + "Value", DataType::float32, Quantity::analog_value, c);
    add(base + "Status", DataType::string, Quantity::analog_status, c);
    add(base + "Range", DataType::string, Quantity::analog_range, c);
    add(base + "Enabled", DataType::boolean, Quantity::analog_enabled, c);
  }
}

// ---- sessions -------------------------------------------------------------------------------

Publication EdgeNode::next_will() {
  // A new number for each will, wrapping from 255 to 0. The node birth carries the same bd_seq_,
  // which lets a host match a death to the birth it ends and disregard a late one from an earlier
  // connection.
  bd_seq_ = (bd_seq_ + 1) % 256;
  return death();
}

Publication EdgeNode::death() const {
  // Built without message(), so it carries no seq and uses none up. The same bytes layout serves
  // as the will and as the death that state publishes itself.
  Payload payload;
  payload.timestamp = milliseconds(std::chrono::system_clock::now());
  payload.metrics.push_back(
      named(kBdSeq, NodeMetric::bd_seq, DataType::uint64, bd_seq_, *payload.timestamp));
  // The will goes out when the broker loses us, at QoS 1 and not retained.
  return {settings_.topics.topic(MessageType::ndeath), encode(payload), 1, false};
}

std::vector<std::pair<std::string, int>> EdgeNode::subscriptions() const {
  std::vector<std::pair<std::string, int>> out{
      {settings_.topics.topic(MessageType::ncmd), settings_.command_qos},
      {settings_.topics.topic(MessageType::dcmd), settings_.command_qos}};
  // STATE is needed only when births wait for a primary host; without this subscription such a
  // node would never be born.
  if (!settings_.primary_host.empty())
    out.emplace_back(TopicNamespace::state_topic(settings_.primary_host), 1);
  return out;
}

Reaction EdgeNode::connected(const Snapshot& snapshot, const NodeStatistics& statistics) {
  session_ = true;
  // A new connection starts with nothing announced, whatever the last one had sent. With a primary
  // host configured the reaction stays empty, and the births follow from state once that host
  // reports online.
  born_ = false;
  device_born_ = false;
  host_online_ = false;
  Reaction out;
  if (settings_.primary_host.empty()) births(out, snapshot, statistics);
  return out;
}

void EdgeNode::disconnected() {
  session_ = false;
  born_ = false;
  device_born_ = false;
  host_online_ = false;
}

std::uint64_t EdgeNode::next_seq() {
  // Returns the current number and then advances it, so the first message after a reset carries 0
  // and the one after 255 carries 0 again.
  const std::uint64_t seq = seq_;
  seq_ = (seq_ + 1) % 256;
  return seq;
}

Publication EdgeNode::message(MessageType type, Payload payload) {
  // The number is taken when the message is built, so publications have to leave in the order they
  // were made; sent in another order, they look to a host like lost messages.
  payload.seq = next_seq();
  if (!payload.timestamp) payload.timestamp = milliseconds(std::chrono::system_clock::now());
  return {settings_.topics.topic(type), encode(payload), 0, false};
}

void EdgeNode::births(Reaction& out, const Snapshot& snapshot, const NodeStatistics& statistics) {
  const std::uint64_t now = milliseconds(std::chrono::system_clock::now());
  // A node birth restarts the sequence: NBIRTH carries 0, DBIRTH 1 and the next data message 2.
  // This holds for a rebirth within a session too.
  seq_ = 0;
  Payload node;
  node.timestamp = now;
  const auto add = [&](NodeMetric alias, DataType type, Value value) {
    node.metrics.push_back(named(kNodeNames[alias], alias, type, std::move(value), now));
  };
  // bdSeq is the number next_will put into the will of this connection; it is not advanced here,
  // so a rebirth repeats it.
  add(NodeMetric::bd_seq, DataType::uint64, bd_seq_);
  add(NodeMetric::rebirth, DataType::boolean, false);
  add(NodeMetric::model, DataType::string, identity_.model);
  add(NodeMetric::firmware, DataType::string, identity_.firmware);
  add(NodeMetric::qevad_version, DataType::string, settings_.qevad_version);
  add(NodeMetric::library_version, DataType::string, identity_.library);
  add(NodeMetric::published, DataType::uint64, statistics.published);
  add(NodeMetric::connections, DataType::uint64, statistics.connections);
  add(NodeMetric::commands, DataType::uint64, statistics.commands);
  add(NodeMetric::ignored, DataType::uint64, statistics.ignored);
  add(NodeMetric::refused, DataType::uint64, statistics.refused);
  out.publish.push_back(message(MessageType::nbirth, std::move(node)));
  born_ = true;
  // The baseline for statistics(), which sends only the counters that have changed since.
  last_statistics_ = statistics;

  // A silent board does not hold back the node's birth. The device stays unborn, and update sends
  // its DBIRTH with the first snapshot that has a good value.
  device_born_ = answering(snapshot);
  if (!device_born_) return;  // born when the board answers
  Payload device;
  device.timestamp = now;
  const std::uint64_t taken = milliseconds(snapshot.taken);
  // Each metric goes into the birth, null ones included, because later messages name it by alias
  // alone. What was sent is recorded, as moved compares the next sample with it.
  for (DeviceMetric& metric : metrics_) {
    const Sample s = sample(metric, snapshot);
    device.metrics.push_back(birth_metric(metric, s, snapshot, taken != 0 ? taken : now));
    metric.published = true;
    metric.value = s.value;
    metric.quality = s.quality;
  }
  out.publish.push_back(message(MessageType::dbirth, std::move(device)));
}

// ---- what the board says ----------------------------------------------------------------------

EdgeNode::Sample EdgeNode::sample(const DeviceMetric& metric, const Snapshot& snapshot) const {
  const unsigned c = metric.channel;
  const auto digital = [](const Point<bool>* point) -> Sample {
    // A value that is missing or not current is sent as null together with its quality, so an old
    // reading is never passed off as a present one.
    if (point == nullptr) return {std::monostate{}, kBad};
    if (!point->validity.current()) return {std::monostate{}, quality_of(point->validity)};
    return {point->value, kGood};
  };
  switch (metric.quantity) {
    case Quantity::input:
      return digital(at(snapshot.inputs, c));
    case Quantity::output:
      return digital(at(snapshot.outputs, c));
    case Quantity::running:
      return digital(at(snapshot.counting, c));
    case Quantity::latch:
      return digital(at(snapshot.latches, c));
    case Quantity::count: {
      const auto* point = at(snapshot.counters, c);
      if (point == nullptr) return {std::monostate{}, kBad};
      if (!point->validity.current()) return {std::monostate{}, quality_of(point->validity)};
      return {value_of(DataType::uint32, point->value), kGood};
    }
    case Quantity::analog_enabled: {
      const Point<std::uint8_t>& mask = snapshot.analog_enabled;
      if (!mask.validity.current()) return {std::monostate{}, quality_of(mask.validity)};
      // One bit for each channel, and the shift binds before the mask: with a value of 5, channel
      // 2 gives 5 >> 2 = 1 and is enabled, channel 1 gives 2 & 1 = 0 and is not.
      return {(mask.value >> c & 1U) != 0, kGood};
    }
    default:
      break;
  }
  // What is left are the analog quantities read from the channel's own point, which share the
  // lookup and the null check.
  const auto* point = at(snapshot.analog, c);
  if (point == nullptr) return {std::monostate{}, kBad};
  const Validity& validity = point->validity;
  const AnalogReading& reading = point->value;
  switch (metric.quantity) {
    case Quantity::analog_value:
      if (!validity.current()) return {std::monostate{}, quality_of(validity)};
      // A reading the board flags (disabled, open input) or that is not a number is no value.
      if (reading.status != 0 || !std::isfinite(reading.value)) return {std::monostate{}, kBad};
      return {reading.value, kGood};
    case Quantity::analog_status:
      // Always a text: it says why the value is null.
      switch (validity.state) {
        case Validity::State::current:
          return {qeva::analog::reading_status_name(reading.status), kGood};
        case Validity::State::not_finite:
          return {std::string("not finite"), kGood};
        case Validity::State::stale:
          return {std::string("stale"), kGood};
        default:
          return {std::string("not read"), kGood};
      }
    case Quantity::analog_range: {
      // A reading that is not finite still came with its range code, so the range stays good while
      // the value is null.
      if (!validity.current() && validity.state != Validity::State::not_finite)
        return {std::monostate{}, quality_of(validity)};
      const auto* range = qeva::analog::input_range(reading.range);
      return {range != nullptr ? std::string(range->name)
                               : "range code " + std::to_string(reading.range),
              kGood};
    }
    default:
      return {std::monostate{}, kBad};
  }
}

bool EdgeNode::answering(const Snapshot& snapshot) const {
  // One good metric is enough to call the board alive. The analog status is left out because
  // sample gives it good quality even for "stale" or "not read", so counting it would keep a
  // silent board alive. A board with no metrics at all counts as answering.
  for (const DeviceMetric& metric : metrics_)
    if (metric.quantity != Quantity::analog_status && sample(metric, snapshot).quality == kGood)
      return true;
  return metrics_.empty();
}

Metric EdgeNode::birth_metric(const DeviceMetric& metric, const Sample& sample,
                              const Snapshot& snapshot, std::uint64_t timestamp) const {
  Metric out = named(metric.name, metric.alias, metric.type, sample.value, timestamp);
  // The unit is sent only here, in the birth, and comes from the range in the snapshot at that
  // moment; with no known range it is an empty text.
  if (metric.quantity == Quantity::analog_value) {
    const auto* point = at(snapshot.analog, metric.channel);
    const auto* range = point != nullptr ? qeva::analog::input_range(point->value.range) : nullptr;
    out.properties.push_back({"engUnit", DataType::string,
                              std::string(range != nullptr ? range->unit : std::string_view())});
  }
  if (sample.quality != kGood) out.properties.push_back(quality_property(sample.quality));
  return out;
}

Metric EdgeNode::data_metric(DeviceMetric& metric, const Sample& sample, std::uint64_t timestamp) {
  Metric out = by_alias(metric.alias, sample.value, timestamp);
  // A value after a null one is good again: say so to whoever shows the quality.
  if (sample.quality != kGood || metric.quality != kGood)
    out.properties.push_back(quality_property(sample.quality));
  // Recording goes together with building the message: a caller that builds a metric here has to
  // publish it, or moved would compare with a value no host has seen.
  metric.published = true;
  metric.value = sample.value;
  metric.quality = sample.quality;
  return out;
}

bool EdgeNode::moved(const DeviceMetric& metric, const Sample& sample) const {
  // Quality comes first, so a metric that turns stale or recovers is sent whatever the deadband
  // says.
  if (!metric.published || metric.quality != sample.quality) return true;
  // Beyond this point both values hold the same type, which the std::get<float> below needs; it
  // would throw on a null value.
  if (metric.value.index() != sample.value.index()) return true;
  if (const auto* now = std::get_if<float>(&sample.value)) {
    const float before = std::get<float>(metric.value);
    // The change is measured from the last value sent, not the last one sampled, so a slow drift
    // still gets through. With a deadband of 0.5 and 10.0 sent, 10.2 and 10.4 are held back and
    // 10.6 goes out. A deadband of 0 lets through any change, and the inequality keeps equal
    // values quiet.
    const double change = std::fabs(static_cast<double>(*now) - before);
    return *now != before && change >= settings_.analog_deadband;
  }
  return metric.value != sample.value;
}

Reaction EdgeNode::update(const Snapshot& snapshot) {
  Reaction out;
  // Nothing is queued for an unborn node: its births will carry the state of the snapshot they are
  // given.
  if (!born_) return out;
  const bool answers = answering(snapshot);
  // One snapshot yields at most one message: a death, a birth or the changes. The death names no
  // metrics, since it ends them all, and clearing device_born_ makes the next answering snapshot
  // lead to a full birth.
  if (device_born_ && !answers) {
    Payload payload;
    out.publish.push_back(message(MessageType::ddeath, std::move(payload)));
    device_born_ = false;
    return out;
  }
  if (!device_born_) {
    if (!answers) return out;
    // Born again: every metric as it is now.
    Payload device;
    const std::uint64_t taken = milliseconds(snapshot.taken);
    for (DeviceMetric& metric : metrics_) {
      const Sample s = sample(metric, snapshot);
      device.metrics.push_back(birth_metric(metric, s, snapshot, taken));
      metric.published = true;
      metric.value = s.value;
      metric.quality = s.quality;
    }
    out.publish.push_back(message(MessageType::dbirth, std::move(device)));
    device_born_ = true;
    return out;
  }
  Payload data;
  const std::uint64_t taken = milliseconds(snapshot.taken);
  for (DeviceMetric& metric : metrics_) {
    const Sample s = sample(metric, snapshot);
    if (moved(metric, s)) data.metrics.push_back(data_metric(metric, s, taken));
  }
  if (!data.metrics.empty()) out.publish.push_back(message(MessageType::ddata, std::move(data)));
  return out;
}

Reaction EdgeNode::statistics(const NodeStatistics& statistics) {
  Reaction out;
  if (!born_) return out;
  Payload data;
  const std::uint64_t now = milliseconds(std::chrono::system_clock::now());
  const auto changed = [&](NodeMetric alias, std::uint64_t before, std::uint64_t value) {
    if (before != value) data.metrics.push_back(by_alias(alias, value, now));
  };
  // Only these three are followed between births; the published and connections counts are sent in
  // the births alone. The baseline moves on below, so a change is reported once.
  changed(NodeMetric::commands, last_statistics_.commands, statistics.commands);
  changed(NodeMetric::ignored, last_statistics_.ignored, statistics.ignored);
  changed(NodeMetric::refused, last_statistics_.refused, statistics.refused);
  last_statistics_.commands = statistics.commands;
  last_statistics_.ignored = statistics.ignored;
  last_statistics_.refused = statistics.refused;
  if (!data.metrics.empty()) out.publish.push_back(message(MessageType::ndata, std::move(data)));
  return out;
}

// ---- what arrives ------------------------------------------------------------------------------

Reaction EdgeNode::received(std::string_view topic, std::string_view payload, bool retained,
                            const Snapshot& snapshot, const NodeStatistics& statistics) {
  Reaction out;
  // STATE is handled before the test for retained messages, so a state the broker has kept counts,
  // unlike a command it has kept.
  if (!settings_.primary_host.empty() &&
      topic == TopicNamespace::state_topic(settings_.primary_host)) {
    state(out, payload, snapshot, statistics);
    return out;
  }
  const auto type = settings_.topics.command(topic);
  if (!type) {
    ignore("not a command topic of this node");
    return out;
  }
  // A command kept by the broker is from some earlier time: acting on it would repeat it.
  if (retained) {
    ignore("a retained command is not a command (clear it with an empty retained message)");
    return out;
  }
  // Unborn, the node has shown no host what a command would change (nor that it is up).
  if (!born_) {
    ignore("the node is not born" +
           (settings_.primary_host.empty()
                ? std::string()
                : " (its births wait for the primary host " + settings_.primary_host + ")"));
    return out;
  }
  auto decoded = decode(payload);
  if (const auto* why = std::get_if<std::string>(&decoded)) {
    ignore(*why);
    return out;
  }
  const Payload& command = std::get<Payload>(decoded);
  // Writes are only collected in the reaction here. The caller carries them out and passes them to
  // answered with a fresh snapshot.
  if (*type == MessageType::dcmd) {
    device_command(out, command);
    return out;
  }
  bool rebirth = false;
  for (const Metric& metric : command.metrics) {
    // The metric may be named by name or by alias, but a name that is given decides, even when the
    // alias is that of the rebirth metric.
    const bool named_rebirth =
        metric.name == kRebirth || (metric.name.empty() && metric.alias == NodeMetric::rebirth);
    if (named_rebirth && metric.value == Value(true))
      rebirth = true;
    else
      ignore("NCMD metric " + label(metric) + ": the node's only command is " + kRebirth +
             " = true");
  }
  // Done once after the loop, so a command that repeats the metric gives one set of births.
  if (rebirth) births(out, snapshot, statistics);
  return out;
}

void EdgeNode::state(Reaction& out, std::string_view payload, const Snapshot& snapshot,
                     const NodeStatistics& statistics) {
  // {"online": true, "timestamp": 1767225600000}
  const nlohmann::json state = nlohmann::json::parse(payload, nullptr, false);
  // Parsing is told not to throw, and broken text gives a value that is not an object, so it ends
  // here too. Each key is tested before it is read, and a negative or fractional timestamp is
  // refused because it is not an unsigned number.
  if (!state.is_object() || !state.contains("online") || !state["online"].is_boolean() ||
      !state.contains("timestamp") || !state["timestamp"].is_number_unsigned()) {
    ignore(R"(not a STATE message ({"online": BOOLEAN, "timestamp": MS}))");
    return;
  }
  const auto timestamp = state["timestamp"].get<std::uint64_t>();
  // An equal timestamp has to pass: after a reconnect the broker may deliver the same kept STATE
  // again, and the births wait for it. The last timestamp outlives the session, as disconnected
  // does not clear it.
  if (host_timestamp_ && timestamp < *host_timestamp_) {
    ignore("a STATE older than the last one taken");
    return;
  }
  host_timestamp_ = timestamp;
  const bool online = state["online"].get<bool>();
  // Outside a session the timestamp has been noted, but there is nobody to tell and nothing to
  // end.
  if (!session_) return;
  if (online && !host_online_) {
    host_online_ = true;
    if (!born_) births(out, snapshot, statistics);
  } else if (!online) {
    // Before the births, an offline host changes nothing else: the node stays connected and waits
    // for it to come online.
    host_online_ = false;
    if (born_) {
      // Leaving on purpose: say the death ourselves, then go. The session ends here: nothing
      // more is published or taken until the next connection.
      out.publish.push_back(death());
      out.disconnect = true;
      disconnected();
    }
  }
}

const EdgeNode::DeviceMetric* EdgeNode::find(const Metric& metric) const {
  if (metric.alias) {
    const std::uint64_t alias = *metric.alias;
    // The first test keeps the subtraction from wrapping below zero. With first_device_alias_ at
    // 11, alias 13 is index 2, while alias 1 belongs to the node and is refused. If a name is sent
    // as well it has to agree, so a stale alias cannot reach another metric.
    if (alias < first_device_alias_ || alias - first_device_alias_ >= metrics_.size())
      return nullptr;
    const DeviceMetric& found = metrics_[static_cast<std::size_t>(alias - first_device_alias_)];
    return metric.name.empty() || metric.name == found.name ? &found : nullptr;
  }
  for (const DeviceMetric& candidate : metrics_)
    if (candidate.name == metric.name) return &candidate;
  return nullptr;
}

void EdgeNode::device_command(Reaction& out, const Payload& payload) {
  // Metrics are judged one by one: a refused one is ignored with its reason, and the others still
  // become writes, in the order they were sent.
  for (const Metric& metric : payload.metrics) {
    const DeviceMetric* target = find(metric);
    const bool* flag = std::get_if<bool>(&metric.value);
    std::optional<Command> command;
    // A boolean sent to a counter value also takes this branch and falls to the default, so false
    // does not clear a counter; only a numeric 0 does.
    if (target != nullptr && flag != nullptr) {
      const unsigned c = target->channel;
      switch (target->quantity) {
        case Quantity::output:
          command = Command{Kind::output, c, *flag ? 1 : 0};
          break;
        case Quantity::running:
          command = Command{Kind::counting, c, *flag ? 1 : 0};
          break;
        case Quantity::latch:  // false clears the latch; a latch cannot be set
          if (!*flag) command = Command{Kind::latch_clear, c, 0};
          break;
        default:
          break;
      }
    } else if (target != nullptr && target->quantity == Quantity::count) {
      // 0 clears the counter; no other count can be written.
      const auto* wide = std::get_if<std::uint64_t>(&metric.value);
      // The zero may arrive as either unsigned width, so both are looked at.
      const auto* narrow = std::get_if<std::uint32_t>(&metric.value);
      if ((wide != nullptr && *wide == 0) || (narrow != nullptr && *narrow == 0))
        command = Command{Kind::counter_clear, target->channel, 0};
    }
    if (!command) {
      ignore("DCMD metric " + label(metric) +
             (target == nullptr ? ": no such device metric" : ": not writable with that value"));
      continue;
    }
    // The index travels with the command so that answered can find the metric to report.
    out.writes.push_back({*command, static_cast<std::size_t>(target - metrics_.data())});
  }
}

Reaction EdgeNode::answered(const std::vector<Write>& writes, const Snapshot& snapshot) {
  Reaction out;
  // The session or the device may have ended between the command and its answer; the next birth
  // then carries the result.
  if (!born_ || !device_born_ || writes.empty()) return out;
  Payload data;
  const std::uint64_t taken = milliseconds(snapshot.taken);
  std::vector<bool> done(metrics_.size());
  for (const Write& write : writes) {
    // Several writes to one metric give one entry, which shows the state after them all as far as
    // the snapshot has it.
    if (write.metric >= metrics_.size() || done[write.metric]) continue;
    done[write.metric] = true;
    DeviceMetric& metric = metrics_[write.metric];
    // Sent without asking moved, so a write that changed nothing is answered too and the host sees
    // the value the board really has. data_metric records it, so the next update does not send the
    // same value again.
    data.metrics.push_back(data_metric(metric, sample(metric, snapshot), taken));
  }
  out.publish.push_back(message(MessageType::ddata, std::move(data)));
  return out;
}

}  // namespace qevad::sparkplug
