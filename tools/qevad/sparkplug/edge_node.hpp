// The board as a Sparkplug B edge node with one device, as plain logic: it makes the payloads
// and says what to publish, subscribe and apply; the MQTT front end (mqtt/) carries it out on
// the broker connection. No locks and no sockets here: the caller serialises every call.
//
// - Every connection attempt takes a new bdSeq (0 to 255, wrapping) for its will (NDEATH);
//   NBIRTH carries the same bdSeq. seq is 0 in NBIRTH and counts every later message of the
//   session (DBIRTH, NDATA, DDATA, DDEATH) up to 255, then wraps.
// - With a primary host id, births wait for that host's STATE {"online":true}; its "offline"
//   makes the node say NDEATH and disconnect (a new session then waits again). A STATE older
//   than the last one seen is ignored. A command that comes while the node is not born (before
//   its births, after its NDEATH) is ignored: the host has not seen what it would change.
// - Data by alias only: a point's change (the analog deadband as in the plain topics), never
//   the same value twice; a point that is not current is sent as null with its Quality (0 bad,
//   500 stale) and, for analog inputs, its status text.
// - The device dies (DDEATH) when no point of the board reads, and is born again (DBIRTH) when
//   one does.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config.hpp"
#include "config/sparkplug.hpp"
#include "core/board_core.hpp"
#include "sparkplug/payload.hpp"
#include "sparkplug/topic_namespace.hpp"

namespace qevad::sparkplug {

// The node's own figures, as its births and NDATA carry them.
struct NodeStatistics {
  std::uint64_t published = 0;    // messages handed to the broker connection
  std::uint64_t connections = 0;  // successful connections
  std::uint64_t commands = 0;     // NCMD and DCMD metrics carried out
  std::uint64_t ignored = 0;      // NCMD and DCMD metrics (and STATE messages) not taken
  std::uint64_t refused = 0;      // writes the core refused (writes off, no such channel...)
  bool operator==(const NodeStatistics&) const = default;
};

// One message for the broker connection.
struct Publication {
  std::string topic;
  std::string payload;
  int qos = 0;
  bool retain = false;
  bool operator==(const Publication&) const = default;
};

// A write a DCMD asked for; `metric` is the device metric it answers.
struct Write {
  Command command;
  std::size_t metric = 0;
};

// What to do after a call: publish these (in order), take these writes to the core, then
// hand their results to answered(); disconnect when asked.
struct Reaction {
  std::vector<Publication> publish;
  std::vector<Write> writes;
  bool disconnect = false;
};

class EdgeNode {
 public:
  struct Settings {
    TopicNamespace topics;
    std::string primary_host;  // empty: none
    int command_qos = 1;
    double analog_deadband = 0.0;  // [mqtt] analog_deadband
    std::string qevad_version;
  };
  EdgeNode(const Identity& identity, Settings settings);

  const TopicNamespace& topics() const { return settings_.topics; }

  // Before every connection attempt: a new bdSeq, and the NDEATH that carries it.
  Publication next_will();
  // The NDEATH of the current session, for a clean stop.
  Publication death() const;
  // What to subscribe to (filter, QoS) once connected, before anything is published.
  std::vector<std::pair<std::string, int>> subscriptions() const;

  // Connected, subscribed: the births, unless a primary host must say it is online first.
  Reaction connected(const Snapshot& snapshot, const NodeStatistics& statistics);
  void disconnected();

  // A message on one of the subscriptions. Commands that arrive retained are ignored.
  Reaction received(std::string_view topic, std::string_view payload, bool retained,
                    const Snapshot& snapshot, const NodeStatistics& statistics);
  // The writes of the last Reaction, applied: the DDATA that answers them with the values the
  // snapshot now holds (published even when unchanged: it is the answer).
  Reaction answered(const std::vector<Write>& writes, const Snapshot& snapshot);
  // A new snapshot: DDATA of what changed, DDEATH or DBIRTH when the board stops or starts
  // answering.
  Reaction update(const Snapshot& snapshot);
  // The node's figures moved: NDATA of those that births do not only carry.
  Reaction statistics(const NodeStatistics& statistics);

  bool born() const { return born_; }
  std::uint64_t bd_seq() const { return bd_seq_; }
  // A node made anew for the same edge node (a reload) goes on from its predecessor's bdSeq.
  void continue_after(std::uint64_t bd_seq) { bd_seq_ = bd_seq % 256; }
  // What received() did not take since the last call, each with its reason ("the node is not
  // born..."); the caller counts them in its statistics and logs them.
  std::vector<std::string> take_ignored() { return std::exchange(ignored_, {}); }

 private:
  enum class Quantity : std::uint8_t {
    input,
    output,
    count,
    running,
    latch,
    analog_value,
    analog_status,
    analog_range,
    analog_enabled,
  };
  struct DeviceMetric {
    std::string name;
    DataType type = DataType::unknown;
    Quantity quantity = Quantity::input;
    unsigned channel = 0;
    std::uint64_t alias = 0;
    // As last published: nothing yet, or the value (null when not current) and its quality.
    bool published = false;
    Value value;
    int quality = 192;
  };
  // A metric's value in a snapshot, and its Quality (192 good, 0 bad, 500 stale).
  struct Sample {
    Value value;
    int quality = 192;
  };

  Sample sample(const DeviceMetric& metric, const Snapshot& snapshot) const;
  Metric birth_metric(const DeviceMetric& metric, const Sample& sample, const Snapshot& snapshot,
                      std::uint64_t timestamp) const;
  Metric data_metric(DeviceMetric& metric, const Sample& sample, std::uint64_t timestamp);
  bool moved(const DeviceMetric& metric, const Sample& sample) const;
  bool answering(const Snapshot& snapshot) const;

  void births(Reaction& out, const Snapshot& snapshot, const NodeStatistics& statistics);
  Publication message(MessageType type, Payload payload);
  std::uint64_t next_seq();
  void state(Reaction& out, std::string_view payload, const Snapshot& snapshot,
             const NodeStatistics& statistics);
  void device_command(Reaction& out, const Payload& payload);
  const DeviceMetric* find(const Metric& metric) const;
  void ignore(std::string why) { ignored_.push_back(std::move(why)); }

  Identity identity_;
  Settings settings_;
  std::vector<DeviceMetric> metrics_;
  std::uint64_t first_device_alias_ = 0;
  std::uint64_t bd_seq_ = 255;  // the first will takes 0
  std::uint64_t seq_ = 0;
  bool session_ = false;      // connected
  bool born_ = false;         // NBIRTH sent in this session
  bool device_born_ = false;  // DBIRTH sent, no DDEATH since
  bool host_online_ = false;
  std::optional<std::uint64_t> host_timestamp_;  // of the last STATE taken
  NodeStatistics last_statistics_;
  std::vector<std::string> ignored_;
};

// The time in ms since the epoch, as Sparkplug's timestamps count it.
std::uint64_t milliseconds(std::chrono::system_clock::time_point time);

}  // namespace qevad::sparkplug
