// qevad's Sparkplug B command path, which reads what any client of the broker may publish on
// NCMD, DCMD and the primary host's STATE topic. The first byte picks the topic and the retain
// flag, the rest is the payload. Checked: the decoder decodes or refuses with a reason, within
// its limits, and what decodes encodes to bytes that decode to the same payload; the edge node
// asks only for writes of outputs, run flags and clears on channels the board has, never for a
// retained message; everything it publishes decodes, with seq counting on from the births.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "sparkplug/edge_node.hpp"
#include "sparkplug/payload.hpp"
#include "support.hpp"

namespace {

using namespace qevad;
using namespace qevad::sparkplug;

Identity board() {
  Identity id;
  id.model = "QEVA-3105";
  id.firmware = "1.0";
  id.digital_inputs = 5;
  id.digital_outputs = 4;
  id.analog_inputs = 8;
  return id;
}

template <class T>
std::vector<Point<T>> points(unsigned count, T value) {
  Point<T> point;
  point.value = value;
  point.validity.state = Validity::State::current;
  return std::vector<Point<T>>(count, point);
}

Snapshot snapshot_of(const Identity& id) {
  Snapshot s;
  s.inputs = points(id.digital_inputs, false);
  s.outputs = points(id.digital_outputs, false);
  s.counters = points(id.digital_inputs, std::uint32_t{3});
  s.counting = points(id.digital_inputs, false);
  s.latches = points(id.digital_inputs, true);
  s.analog = points(id.analog_inputs, AnalogReading{1.0F, 0, 8});
  s.analog_enabled.validity.state = Validity::State::current;
  return s;
}

void check_decoder(std::string_view bytes) {
  const DecodeLimits limits;
  const auto result = decode(bytes, limits);
  if (const auto* why = std::get_if<std::string>(&result)) {
    fuzz::check(why->starts_with("not a Sparkplug B payload: "), "a refusal says why");
    return;
  }
  const Payload& payload = std::get<Payload>(result);
  fuzz::check(payload.metrics.size() <= limits.metrics, "metric limit");
  for (const Metric& metric : payload.metrics) {
    fuzz::check(metric.name.size() <= limits.name_length, "name limit");
    fuzz::check(metric.properties.size() <= limits.properties, "property limit");
  }
  // Compared as bytes: a NaN is not equal to itself.
  const std::string encoded = encode(payload);
  const auto again = decode(encoded, limits);
  fuzz::check(std::holds_alternative<Payload>(again), "a payload's own encoding decodes");
  fuzz::check(encode(std::get<Payload>(again)) == encoded, "the encoding is stable");
}

// Every publication decodes; the seq of each (but NDEATH) follows the one before.
void check_published(const Reaction& reaction, std::uint64_t& seq) {
  for (const Publication& p : reaction.publish) {
    const auto decoded = decode(p.payload);
    fuzz::check(std::holds_alternative<Payload>(decoded), "a publication decodes");
    const Payload& payload = std::get<Payload>(decoded);
    if (p.topic.find("/NDEATH/") != std::string::npos) continue;
    fuzz::check(payload.seq.has_value(), "a seq");
    if (p.topic.find("/NBIRTH/") != std::string::npos) {
      fuzz::check(*payload.seq == 0, "NBIRTH seq 0");
    } else {
      fuzz::check(*payload.seq == (seq + 1) % 256, "seq counts on");
    }
    seq = *payload.seq;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view payload(reinterpret_cast<const char*>(data) + 1, size - 1);
  check_decoder(payload);

  static const Identity id = board();
  const Snapshot snapshot = snapshot_of(id);
  EdgeNode node(id, {TopicNamespace("g", "n", "d"), "host", 1, 0.5, "0"});
  node.next_will();
  std::uint64_t seq = 0;
  node.connected(snapshot, {});
  const Reaction online =
      node.received("spBv1.0/STATE/host", R"({"online":true,"timestamp":1})", true, snapshot, {});
  check_published(online, seq);
  fuzz::check(node.born(), "born once the host is online");

  static const char* const kTopics[] = {"spBv1.0/g/NCMD/n", "spBv1.0/g/DCMD/n/d",
                                        "spBv1.0/STATE/host", "spBv1.0/g/DCMD/n/other"};
  const std::uint8_t pick = data[0];
  const bool retained = (pick & 0x80U) != 0;
  const Reaction reaction = node.received(kTopics[pick % 4], payload, retained, snapshot, {});
  check_published(reaction, seq);
  if (retained || pick % 4 != 1) fuzz::check(reaction.writes.empty(), "writes only from a DCMD");
  for (const Write& write : reaction.writes) {
    const Command& c = write.command;
    switch (c.kind) {
      case Kind::output:
        fuzz::check(c.channel < id.digital_outputs && (c.value == 0 || c.value == 1), "output");
        break;
      case Kind::counting:
        fuzz::check(c.channel < id.digital_inputs && (c.value == 0 || c.value == 1), "run flag");
        break;
      case Kind::counter_clear:
      case Kind::latch_clear:
        fuzz::check(c.channel < id.digital_inputs, "a clear");
        break;
      default:
        fuzz::check(false, "a write of a kind the edge node does not take");
    }
  }
  check_published(node.answered(reaction.writes, snapshot), seq);
  if (reaction.disconnect) fuzz::check(pick % 4 == 2, "only the host's STATE disconnects");
  return 0;
}
