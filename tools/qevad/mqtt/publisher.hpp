// The MQTT front end: publishes the board to the plant's broker through libmosquitto
// (docs/mqtt.md) and, when enabled, takes writes from it: as plain topics, as a Sparkplug B
// edge node ([sparkplug], sparkplug/), or both on the one connection (MQTT 5, so that a
// message's retain flag arrives as it was published).
//
// Threads: the board core's thread hands over snapshots; the publisher's own network thread
// runs the client (connect, reconnect with back-off, incoming commands). One mutex orders
// everything published, so a topic's messages leave in the order their values were read.
// While the broker is away, changes wait in the outbox; once it is back the publisher sends
// status and info, the waiting changes in order, then every value again (all retained).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "front_end.hpp"
#include "log.hpp"
#include "mqtt/board_topics.hpp"
#include "mqtt/outbox.hpp"
#include "sparkplug/edge_node.hpp"

struct mosquitto;
struct mosquitto_message;

namespace qevad::mqtt {

struct Command;

struct Statistics {
  std::uint64_t published = 0;    // messages handed to the broker connection
  std::uint64_t dropped = 0;      // changes lost past the outbox limit while disconnected
  std::uint64_t connections = 0;  // successful connections (the first and every reconnect)
  std::uint64_t commands = 0;     // writes carried out
  std::uint64_t ignored = 0;      // messages on set topics that were not a command
  std::uint64_t refused = 0;      // writes the core refused (writes off, no such channel...)
};

class Publisher final : public FrontEnd {
 public:
  Publisher(Context& context, const Config& config);
  ~Publisher() override;

  void start() override;
  void stop() override;
  void check(const Config& next) override;
  void reload(const Config& config) override;
  std::string describe() const override;

 private:
  // What start() works out before it connects; a ConfigError when it cannot.
  struct Settings {
    MqttConfig config;
    std::string client_id;
    std::string host;  // this machine's name
    std::string base;  // PREFIX/DEVICE
    std::string password;
  };
  static Settings prepare(const MqttConfig& config, const Identity& identity);
  void begin(Settings prepared);  // start() with settings already prepared
  // Everything start() could refuse, tried on a client that never connects.
  static void try_client(const MqttConfig& config, const Settings& settings);
  bool plain() const { return !sparkplug_.enabled || sparkplug_.plain_topics; }
  // Stops the client; says "offline" on the status topic only when `announce` (a reload that
  // keeps the topics does not), NDEATH always (an edge node leaving on purpose must).
  void shut_down(bool announce);
  void set_will();  // with mutex_ held, before every connection attempt

  void run();  // the network thread
  void connection_failed(const std::string& why);
  void wait_to_reconnect(std::unique_lock<std::mutex>& lock);

  // libmosquitto's callbacks, on the network thread.
  void connected(int code);
  void disconnected(int code);
  void sent(int message_id);  // a QoS 0 message written, or a QoS 1/2 one acknowledged
  void received(const mosquitto_message& message);
  void library_line(int level, const char* text);

  void on_snapshot(const Snapshot& snapshot);  // the poller thread
  void carry_out(const std::string& topic, const Command& command);
  void sparkplug_received(const std::string& topic, const std::string& payload, bool retained);
  // With mutex_ held: publishes what the edge node asks for (nothing is kept while the broker
  // is away: births carry the state at the next connection) and disconnects when it asks, once
  // the broker has acknowledged the last of them (bounded).
  void carry(const sparkplug::Reaction& reaction);
  sparkplug::NodeStatistics node_statistics() const;

  // With mutex_ held: publish now, or keep it for the next connection.
  void send(Message message);
  bool publish(const Message& message, int* message_id = nullptr);
  void publish_everything();
  Message statistics_message() const;
  std::string broker() const;

  BoardCore& core_;
  MqttConfig config_;
  SparkplugConfig sparkplug_;
  std::optional<Settings> settings_;
  std::optional<Settings> checked_;          // by check(), for the reload() that follows
  std::optional<sparkplug::EdgeNode> edge_;  // when [sparkplug] is enabled

  mutable std::mutex mutex_;
  std::condition_variable wake_;  // stop() and the back-off wait
  ::mosquitto* client_ = nullptr;
  std::unique_ptr<BoardTopics> topics_;  // kept also when the plain topics are off
  Outbox outbox_{1};
  Statistics statistics_;
  bool connected_ = false;
  bool stopping_ = false;
  // stop(): the id of the "offline" status until the broker has it (then 0), and how long the
  // disconnect may take.
  int offline_id_ = 0;
  std::chrono::steady_clock::time_point flush_until_ = std::chrono::steady_clock::time_point::max();
  // The edge node leaving its session (its primary host went offline): the id of its NDEATH
  // until the broker has it (then 0, and the disconnect), and how long that may take.
  int leaving_id_ = 0;
  std::chrono::steady_clock::time_point leave_by_;
  bool left_ = false;      // the connection's end is that disconnect, not an outage
  unsigned failures_ = 0;  // connection attempts since the last success
  int last_refusal_ = 0;   // the broker's last refusal code, logged once per outage
  bool was_connected_ = false;
  bool board_failing_ = false;
  std::uint64_t answered_sequence_ = 0;  // the snapshot a write's answer was published from
  // Whoever may publish on the broker could flood the log: at most a few lines a minute.
  log::LineLimiter ignored_lines_{20, std::chrono::minutes(1)};
  std::chrono::steady_clock::time_point republished_;
  Subscription subscription_;
  std::thread thread_;
};

}  // namespace qevad::mqtt
