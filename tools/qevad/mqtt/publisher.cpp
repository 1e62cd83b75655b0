#include "mqtt/publisher.hpp"

#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <stdexcept>
#include <utility>
#include <variant>

#include "host_port.hpp"
#include "log.hpp"
#include "mqtt/commands.hpp"
#include "regular_file.hpp"

namespace qevad::mqtt {
namespace {

using Clock = std::chrono::steady_clock;

// How long stop() lets the "offline" status and the disconnect reach the broker.
constexpr auto kFlushTime = std::chrono::seconds(2);
// The longest the network thread sleeps in the client library before it looks at stopping_.
constexpr int kLoopTimeoutMs = 500;

void initialise_library() {
  static std::once_flag once;
  std::call_once(once, [] { mosquitto_lib_init(); });
}

std::string host_name() {
  std::array<char, 256> name{};
  if (gethostname(name.data(), name.size() - 1) != 0 || name[0] == '\0') return "localhost";
  return name.data();
}

// The client library's result as a sentence; errno for a failed system call.
std::string reason(int code, int error_number) {
  std::string text =
      code == MOSQ_ERR_ERRNO ? std::strerror(error_number) : mosquitto_strerror(code);
  if (!text.empty() && text.back() == '.') text.pop_back();  // it goes inside our sentences
  return text;
}

// "not authorised" out of "Connection Refused: not authorised."
std::string refusal_text(int code) {
  std::string text = mosquitto_connack_string(code);
  constexpr std::string_view kLead = "Connection Refused: ";
  if (text.starts_with(kLead)) text.erase(0, kLead.size());
  if (!text.empty() && text.back() == '.') text.pop_back();
  return text;
}

// An MQTT 5 refusal as the MQTT 3.1.1 code that says the same, for one set of messages.
int v3_refusal(int code) {
  switch (code) {
    case MQTT_RC_UNSUPPORTED_PROTOCOL_VERSION:
      return 1;
    case MQTT_RC_CLIENTID_NOT_VALID:
      return 2;
    case MQTT_RC_SERVER_UNAVAILABLE:
    case MQTT_RC_SERVER_BUSY:
      return 3;
    case MQTT_RC_BAD_USERNAME_OR_PASSWORD:
      return 4;
    case MQTT_RC_NOT_AUTHORIZED:
    case MQTT_RC_BANNED:
      return 5;
    default:
      return code;
  }
}

void check_call(int code, const std::string& what) {
  if (code != MOSQ_ERR_SUCCESS)
    throw ConfigError("mqtt: cannot use " + what + ": " + reason(code, errno));
}

const char* or_null(const std::string& text) { return text.empty() ? nullptr : text.c_str(); }

}  // namespace

Publisher::Publisher(Context& context, const Config& config)
    : core_(context.core), config_(config.mqtt), sparkplug_(config.sparkplug) {}

Publisher::~Publisher() { stop(); }

Publisher::Settings Publisher::prepare(const MqttConfig& config, const Identity& identity) {
  Settings settings;
  settings.config = config;
  const std::string host = host_name();
  settings.host = host;
  settings.base = config.prefix + "/" + (config.device.empty() ? host : config.device);
  settings.client_id =
      config.client_id.empty() ? "qevad-" + host + "-" + identity.model : config.client_id;
  if (!config.password_file.empty())
    settings.password = read_secret_file(config.password_file, "mqtt.password_file", 1);
  return settings;
}

namespace {

// The client options start() sets that the library checks (login, TLS files); ConfigError.
void configure(::mosquitto* client, const MqttConfig& config, const std::string& password) {
  if (!config.username.empty())
    check_call(mosquitto_username_pw_set(client, config.username.c_str(), or_null(password)),
               "the user name");
  if (config.tls.enabled) {
    const auto& tls = config.tls;
    // Without a CA file, the system's trusted certificates. The broker's name is checked.
    check_call(mosquitto_tls_set(client, or_null(tls.ca_file),
                                 tls.ca_file.empty() ? "/etc/ssl/certs" : nullptr,
                                 or_null(tls.certificate_file), or_null(tls.key_file), nullptr),
               "the TLS files (" + (tls.ca_file.empty() ? "/etc/ssl/certs" : tls.ca_file) + ")");
  }
}

}  // namespace

void Publisher::try_client(const MqttConfig& config, const Settings& settings) {
  initialise_library();
  ::mosquitto* client = mosquitto_new(settings.client_id.c_str(), true, nullptr);
  if (client == nullptr)
    throw ConfigError(std::string("mqtt: cannot make a client: ") + std::strerror(errno));
  try {
    configure(client, config, settings.password);
  } catch (...) {
    mosquitto_destroy(client);
    throw;
  }
  mosquitto_destroy(client);
}

std::string Publisher::broker() const {
  return qeva::text::host_port_text(config_.host, config_.broker_port());
}

std::string Publisher::describe() const {
  return "mqtt " + broker() + " as " + (settings_ ? settings_->base : config_.prefix);
}

void Publisher::start() { begin(prepare(config_, core_.identity())); }

void Publisher::begin(Settings prepared) {
  initialise_library();
  const Identity& identity = core_.identity();
  settings_ = std::move(prepared);
  const Settings& settings = *settings_;

  client_ = mosquitto_new(settings.client_id.c_str(), true, this);
  if (client_ == nullptr)
    throw std::runtime_error(std::string("mqtt: cannot make a client: ") + std::strerror(errno));
  mosquitto_threaded_set(client_, true);
  // MQTT 5: a subscription can then ask for each message's retain flag as it was published, so
  // a retained set message is known as one whenever it comes.
  mosquitto_int_option(client_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
  mosquitto_connect_callback_set(client_, [](::mosquitto*, void* self, int code) {
    static_cast<Publisher*>(self)->connected(code);
  });
  mosquitto_disconnect_callback_set(client_, [](::mosquitto*, void* self, int code) {
    static_cast<Publisher*>(self)->disconnected(code);
  });
  mosquitto_message_callback_set(client_,
                                 [](::mosquitto*, void* self, const mosquitto_message* message) {
                                   static_cast<Publisher*>(self)->received(*message);
                                 });
  mosquitto_publish_callback_set(client_, [](::mosquitto*, void* self, int message_id) {
    static_cast<Publisher*>(self)->sent(message_id);
  });
  mosquitto_log_callback_set(client_, [](::mosquitto*, void* self, int level, const char* text) {
    static_cast<Publisher*>(self)->library_line(level, text);
  });

  topics_ = std::make_unique<BoardTopics>(identity, config_, settings.base);
  const bool again = edge_.has_value();
  const std::uint64_t bd_seq = again ? edge_->bd_seq() : 0;
  edge_.reset();
  if (sparkplug_.enabled)
    edge_.emplace(identity,
                  sparkplug::EdgeNode::Settings{sparkplug::TopicNamespace::configured(
                                                    sparkplug_, settings.host, identity.model),
                                                sparkplug_.primary_host_id, sparkplug_.command_qos,
                                                config_.analog_deadband, QEVA_VERSION_TEXT});
  // After a reload, the next connection's bdSeq follows the last one's.
  if (edge_ && again) edge_->continue_after(bd_seq);
  configure(client_, config_, settings.password);

  {
    std::lock_guard lock(mutex_);
    outbox_ = Outbox(config_.queue_limit);
    connected_ = false;
    stopping_ = false;
    offline_id_ = 0;
    leaving_id_ = 0;
    left_ = false;
    flush_until_ = Clock::time_point::max();
    failures_ = 0;
    last_refusal_ = 0;
    set_will();
    // The state as it is now: what the first connection publishes.
    topics_->changes(*core_.refresh(Families::all()));
    republished_ = Clock::now();
  }
  subscription_ = core_.subscribe(Families::all(),
                                  [this](const Update& update) { on_snapshot(*update.snapshot); });
  thread_ = std::thread([this] { run(); });
  std::string what;
  if (plain()) what = "topics under " + settings.base + "/";
  if (edge_) {
    const auto& topics = edge_->topics();
    what += std::string(what.empty() ? "" : " and ") + "Sparkplug B as " + topics.group() + "/" +
            topics.node() + "/" + topics.device();
  }
  log::info("mqtt: publishing to " + broker() + " as " + settings.client_id + ", " + what);
}

void Publisher::set_will() {
  // The plain status's "offline" is the will unless the edge node needs it for its NDEATH
  // (both modes on one connection: a clean stop still says "offline").
  Message will = plain() ? topics_->status(false) : Message{};
  if (edge_) {
    const sparkplug::Publication death = edge_->next_will();
    will = {death.topic, death.payload, death.qos, death.retain};
  }
  check_call(mosquitto_will_set(client_, will.topic.c_str(), static_cast<int>(will.payload.size()),
                                will.payload.data(), will.qos, will.retain),
             "the last will on " + will.topic);
}

void Publisher::stop() { shut_down(true); }

void Publisher::shut_down(bool announce) {
  if (client_ == nullptr) return;
  subscription_.reset();
  {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    // A clean disconnect sends no last will: say it ourselves, and let the broker acknowledge
    // it first (a DISCONNECT sent before the acknowledgement arrives can make the client drop
    // the connection, and the broker then publishes the will as well).
    if (connected_) {
      const auto said = [&](const Message& last) {
        return publish(last, &offline_id_) &&
               wake_.wait_for(lock, kFlushTime, [this] { return offline_id_ == 0 || !connected_; });
      };
      if (edge_ && edge_->born()) {
        const sparkplug::Publication death = edge_->death();
        said({death.topic, death.payload, death.qos, death.retain});
      }
      if (announce && plain()) said(topics_->status(false));
      mosquitto_disconnect(client_);
    }
    flush_until_ = Clock::now() + kFlushTime;
    wake_.notify_all();
  }
  if (thread_.joinable()) thread_.join();
  mosquitto_destroy(client_);
  client_ = nullptr;
  log::info("mqtt: stopped; " + std::to_string(statistics_.published) + " messages published, " +
            std::to_string(statistics_.dropped) + " changes dropped while disconnected");
}

void Publisher::check(const Config& next) {
  checked_.reset();
  if (!next.mqtt.enabled || (next.mqtt == config_ && next.sparkplug == sparkplug_)) return;
  // Everything start() would refuse, now, so that reload() cannot fail after a stop; what was
  // read here (the password) is what reload() uses: a second read could fail after every front
  // end took the new configuration.
  Settings settings = prepare(next.mqtt, core_.identity());
  try_client(next.mqtt, settings);
  checked_ = std::move(settings);
}

void Publisher::reload(const Config& config) {
  if (config.mqtt == config_ && config.sparkplug == sparkplug_) return;
  if (!config.mqtt.enabled) {
    stop();
    config_ = config.mqtt;
    sparkplug_ = config.sparkplug;
    log::info("mqtt: disabled by the new configuration");
    return;
  }
  std::optional<Settings> next = std::exchange(checked_, std::nullopt);
  if (!next || !(next->config == config.mqtt)) {
    log::error("mqtt: a configuration that was not checked first; keeping the running client");
    return;
  }
  // A reload is not a stop: "offline" only when the topics move (or go).
  const bool plain_before = plain();
  const std::string base_before = settings_ ? settings_->base : std::string();
  const bool plain_after = !config.sparkplug.enabled || config.sparkplug.plain_topics;
  shut_down(plain_before && (!plain_after || next->base != base_before));
  config_ = config.mqtt;
  sparkplug_ = config.sparkplug;
  begin(std::move(*next));
}

// ---- the network thread ---------------------------------------------------------------------

void Publisher::run() {
  const auto port = static_cast<int>(config_.broker_port());
  const auto keep_alive = static_cast<int>(config_.keep_alive_s);
  bool attempt = true;
  bool first = true;
  for (;;) {
    bool stopping = false;
    {
      std::unique_lock lock(mutex_);
      if (stopping_ && (!connected_ || Clock::now() > flush_until_)) break;
      stopping = stopping_;
    }
    if (attempt && !stopping) {
      attempt = false;
      if (!first && edge_) {
        // Every connection attempt takes a new bdSeq, in its will as in its NBIRTH.
        std::lock_guard lock(mutex_);
        try {
          set_will();
        } catch (const ConfigError& error) {
          log::error(error.what());
        }
      }
      const int code =
          first ? mosquitto_connect_async(client_, config_.host.c_str(), port, keep_alive)
                : mosquitto_reconnect_async(client_);
      const int error_number = errno;
      first = false;
      if (code != MOSQ_ERR_SUCCESS) {
        std::unique_lock lock(mutex_);
        connection_failed(reason(code, error_number));
        wait_to_reconnect(lock);
        attempt = true;
        continue;
      }
    }
    const int code = mosquitto_loop(client_, kLoopTimeoutMs, 1);
    const int error_number = errno;
    if (code == MOSQ_ERR_SUCCESS) {
      std::lock_guard lock(mutex_);
      if (leaving_id_ != 0 && Clock::now() >= leave_by_) {
        log::warning("sparkplug: the broker did not acknowledge the NDEATH in time; disconnecting");
        leaving_id_ = 0;
        mosquitto_disconnect(client_);
      }
      continue;
    }
    std::unique_lock lock(mutex_);
    connected_ = false;
    leaving_id_ = 0;
    if (edge_) edge_->disconnected();
    if (stopping_) break;
    if (std::exchange(left_, false)) {
      was_connected_ = false;  // our own disconnect: no outage to report
      log::debug("mqtt: disconnected on purpose; connecting again");
    } else {
      connection_failed(reason(code, error_number));
    }
    wait_to_reconnect(lock);
    attempt = true;
  }
}

void Publisher::connection_failed(const std::string& why) {
  ++failures_;
  const std::string attempt = " (attempt " + std::to_string(failures_) + ")";
  // One line per outage at warning (a refusal has had its own); the retries are debug lines.
  if (last_refusal_ != 0) {
    log::debug("mqtt: the broker at " + broker() + " refused the connection again" + attempt);
  } else {
    const std::string text =
        (was_connected_ ? "mqtt: lost the broker at " : "mqtt: cannot reach the broker at ") +
        broker() + ": " + why + "; trying again with back-off";
    if (failures_ == 1)
      log::warning(text);
    else
      log::debug(text + attempt);
  }
  was_connected_ = false;
}

void Publisher::wait_to_reconnect(std::unique_lock<std::mutex>& lock) {
  // Doubling from the minimum to the maximum, each wait cut by up to a half at random, so that
  // many controllers do not all come back to a restarted broker in the same second.
  const unsigned doublings = std::min(failures_ == 0 ? 0U : failures_ - 1, 16U);
  const auto longest = std::min<std::uint64_t>(std::uint64_t{config_.reconnect_min_s} << doublings,
                                               config_.reconnect_max_s);
  static thread_local std::minstd_rand jitter(static_cast<unsigned>(getpid()));
  const auto wait = std::chrono::milliseconds(longest * 1000) -
                    std::chrono::milliseconds(jitter() % (longest * 500 + 1));
  wake_.wait_for(lock, wait, [this] { return stopping_; });
}

void Publisher::connected(int code) {
  std::lock_guard lock(mutex_);
  if (stopping_) return;
  code = v3_refusal(code);
  if (code != 0) {
    if (code != last_refusal_) {
      std::string hint;
      if (code == 4 || code == 5) hint = " (check [mqtt] username and password_file)";
      if (code == 2) hint = " (check [mqtt] client_id)";
      log::error("mqtt: the broker at " + broker() +
                 " refused the connection: " + refusal_text(code) + hint);
    }
    last_refusal_ = code;
    return;
  }
  connected_ = true;
  was_connected_ = true;
  ++statistics_.connections;
  std::string text = "mqtt: connected to " + broker() + " as " + settings_->client_id;
  if (failures_ > 0) text += " after " + std::to_string(failures_ + 1) + " attempts";
  if (outbox_.size() > 0 || outbox_.dropped() > statistics_.dropped)
    text += "; sending " + std::to_string(outbox_.size()) + " changes kept meanwhile";
  log::info(text);
  failures_ = 0;
  last_refusal_ = 0;

  constexpr int kRetainAsPublished = MQTT_SUB_OPT_RETAIN_AS_PUBLISHED;
  if (edge_) {
    // Subscribed before the births, as an edge node must be.
    for (const auto& [filter, qos] : edge_->subscriptions())
      mosquitto_subscribe_v5(client_, nullptr, filter.c_str(), qos, kRetainAsPublished, nullptr);
    carry(edge_->connected(*core_.snapshot(), node_statistics()));
  }
  if (!plain()) return;
  // The changes kept while away, oldest first, then every value as it is now.
  std::deque<Message> waiting = outbox_.take();
  while (!waiting.empty()) {
    if (!publish(waiting.front())) break;
    waiting.pop_front();
  }
  for (Message& message : waiting) outbox_.push(std::move(message));
  if (connected_) publish_everything();
  mosquitto_subscribe_v5(client_, nullptr, command_filter(settings_->base).c_str(), 1,
                         kRetainAsPublished, nullptr);
}

void Publisher::sent(int message_id) {
  std::lock_guard lock(mutex_);
  if (leaving_id_ != 0 && message_id == leaving_id_) {
    leaving_id_ = 0;
    mosquitto_disconnect(client_);
    return;
  }
  if (!stopping_ || message_id != offline_id_) return;
  offline_id_ = 0;
  wake_.notify_all();
}

void Publisher::disconnected(int /*code*/) {
  std::lock_guard lock(mutex_);
  connected_ = false;
  leaving_id_ = 0;
  if (edge_) edge_->disconnected();
  wake_.notify_all();
}

void Publisher::library_line(int level, const char* text) {
  // Called from whichever thread is in the library (even under mutex_): take no lock here.
  if ((level & (MOSQ_LOG_ERR | MOSQ_LOG_WARNING)) != 0)
    log::warning(std::string("mqtt: ") + text);
  else if ((level & (MOSQ_LOG_NOTICE | MOSQ_LOG_INFO)) != 0)
    log::debug(std::string("mqtt: ") + text);
}

void Publisher::received(const mosquitto_message& message) {
  const std::string topic = message.topic != nullptr ? message.topic : "";
  const std::string payload(static_cast<const char*>(message.payload),
                            static_cast<std::size_t>(std::max(message.payloadlen, 0)));
  if (edge_ && topic.starts_with(sparkplug::kNamespace)) {
    sparkplug_received(topic, payload, message.retain);
    return;
  }
  const std::string& base = settings_->base;
  std::string why;
  if (message.retain) {
    // Kept by the broker from some earlier time: acting on it would repeat it at every connect.
    why = "a retained message is not a command (clear it with an empty retained message)";
  } else if (topic.size() <= base.size() + 1 ||
             topic.compare(0, base.size() + 1, base + "/") != 0) {
    why = "not under " + base + "/";
  } else {
    auto parsed = parse_command(std::string_view(topic).substr(base.size() + 1), payload,
                                core_.identity(), config_.writes);
    if (const auto* command = std::get_if<Command>(&parsed)) {
      carry_out(topic, *command);
      return;
    }
    why = std::get<std::string>(parsed);
  }
  {
    std::lock_guard lock(mutex_);
    ++statistics_.ignored;
  }
  log::limited(ignored_lines_, log::Priority::warning,
               "mqtt: ignored a message on " + topic + ": " + why, "ignored messages");
}

void Publisher::carry_out(const std::string& topic, const Command& command) {
  const unsigned channel = command.channel;
  using Kind = Command::Kind;
  qevad::Command core_command{qevad::Kind::output, channel, command.on ? 1 : 0};
  Message (BoardTopics::*point)(unsigned, std::int64_t) = &BoardTopics::output_value;
  switch (command.kind) {
    case Kind::set_output:
      break;
    case Kind::start_counter:
    case Kind::stop_counter:
      core_command = {qevad::Kind::counting, channel, command.kind == Kind::start_counter ? 1 : 0};
      point = &BoardTopics::counting_value;
      break;
    case Kind::clear_counter:
      core_command = {qevad::Kind::counter_clear, channel, 0};
      point = &BoardTopics::counter_value;
      break;
    case Kind::clear_latch:
      core_command = {qevad::Kind::latch_clear, channel, 0};
      point = &BoardTopics::alarm_value;
      break;
  }
  const Origin origin{"mqtt", broker(), "client " + (settings_ ? settings_->client_id : ""),
                      WriteAreas{config_.writes.outputs, config_.writes.counters, false}};
  // Under mutex_: the core announces the change at once, and the snapshot must find the answer
  // already published, or it would publish the same value a second time.
  std::lock_guard lock(mutex_);
  const CommandResult result = core_.apply(core_command, origin);
  if (!result.ok()) {
    ++statistics_.refused;
    log::warning("mqtt: the write on " + topic + " failed: " +
                 (result.outcome == Outcome::failed ? call_failure_text(result.failure)
                                                    : std::string(outcome_text(result.outcome))));
    return;
  }
  // Snapshots read before this answer may still be on their way: they must not undo it.
  answered_sequence_ = core_.snapshot()->sequence;
  Message answer = ((*topics_).*point)(channel, result.read_back);
  ++statistics_.commands;
  send(std::move(answer));
}

// ---- publishing (mutex_ held) ----------------------------------------------------------------

void Publisher::on_snapshot(const Snapshot& snapshot) {
  std::lock_guard lock(mutex_);
  if (stopping_ || snapshot.sequence < answered_sequence_) return;
  if (const CallStatus failure = snapshot.first_failure(); !failure.ok()) {
    if (!board_failing_)
      log::warning("mqtt: reading the board failed (" + call_failure_text(failure) +
                   "); the points not read are marked");
    board_failing_ = true;
  } else {
    if (board_failing_) log::info("mqtt: the board reads again");
    board_failing_ = false;
  }
  if (edge_) carry(edge_->update(snapshot));
  if (!plain()) {
    topics_->changes(snapshot);  // kept up to date for the answers
    return;
  }
  for (Message& message : topics_->changes(snapshot)) send(std::move(message));
  const auto interval = config_.republish_interval;
  if (connected_ && interval.count() > 0 && Clock::now() - republished_ >= interval)
    publish_everything();
}

void Publisher::send(Message message) {
  if (connected_ && publish(message)) return;
  outbox_.push(std::move(message));
  statistics_.dropped = outbox_.dropped();
}

bool Publisher::publish(const Message& message, int* message_id) {
  const int code = mosquitto_publish(client_, message_id, message.topic.c_str(),
                                     static_cast<int>(message.payload.size()),
                                     message.payload.data(), message.qos, message.retain);
  if (code == MOSQ_ERR_SUCCESS) {
    ++statistics_.published;
    return true;
  }
  if (code == MOSQ_ERR_NO_CONN || code == MOSQ_ERR_CONN_LOST) {
    connected_ = false;
    return false;
  }
  // Not a matter of the connection: keeping it would fail again.
  log::warning("mqtt: cannot publish on " + message.topic + ": " + reason(code, errno));
  return true;
}

void Publisher::publish_everything() {
  for (const Message& message : topics_->everything())
    if (!publish(message)) return;  // the next connection publishes everything anyway
  publish(statistics_message());
  republished_ = Clock::now();
}

// ---- Sparkplug B ----------------------------------------------------------------------------

void Publisher::sparkplug_received(const std::string& topic, const std::string& payload,
                                   bool retained) {
  // Under mutex_ throughout, as for the plain topics' writes: the core announces a change at
  // once, and the snapshot must find the answer already made.
  std::lock_guard lock(mutex_);
  if (stopping_) return;
  sparkplug::Reaction reaction =
      edge_->received(topic, payload, retained, *core_.snapshot(), node_statistics());
  for (const std::string& why : edge_->take_ignored()) {
    ++statistics_.ignored;
    std::string line = "sparkplug: ignored a message on " + topic;
    line += ": ";
    line += why;
    log::limited(ignored_lines_, log::Priority::warning, line, "ignored messages");
  }
  carry(reaction);
  if (!reaction.writes.empty()) {
    const Origin origin{"sparkplug", broker(), "client " + settings_->client_id,
                        WriteAreas{config_.writes.outputs, config_.writes.counters, false}};
    for (const sparkplug::Write& write : reaction.writes) {
      const CommandResult result = core_.apply(write.command, origin);
      if (result.ok()) {
        ++statistics_.commands;
        continue;
      }
      ++statistics_.refused;
      log::warning(
          "sparkplug: a DCMD write of " + std::string(kind_name(write.command.kind)) + " " +
          std::to_string(write.command.channel) + " was not done: " + outcome_text(result.outcome) +
          (result.outcome == Outcome::failed ? std::string(" (") + result.failure.function + ")"
                                             : std::string()));
    }
    // Snapshots read before the writes may still be on their way: they must not undo them.
    const auto now = core_.snapshot();
    answered_sequence_ = now->sequence;
    carry(edge_->answered(reaction.writes, *now));
  }
  carry(edge_->statistics(node_statistics()));
}

void Publisher::carry(const sparkplug::Reaction& reaction) {
  for (std::size_t i = 0; i < reaction.publish.size() && connected_; ++i) {
    const sparkplug::Publication& p = reaction.publish[i];
    // Before leaving, the last one (the NDEATH) is waited for, as stop() does.
    const bool last = reaction.disconnect && i + 1 == reaction.publish.size();
    publish({p.topic, p.payload, p.qos, p.retain}, last ? &leaving_id_ : nullptr);
  }
  if (reaction.disconnect && connected_) {
    log::info("sparkplug: the primary host " + sparkplug_.primary_host_id +
              " is offline; disconnecting, to wait for it again");
    // This runs on the network thread, which must go on to read the acknowledgement: sent()
    // disconnects then, run() when it does not come in time.
    leave_by_ = Clock::now() + kFlushTime;
    left_ = true;
    if (leaving_id_ == 0) mosquitto_disconnect(client_);
  }
}

sparkplug::NodeStatistics Publisher::node_statistics() const {
  return {statistics_.published, statistics_.connections, statistics_.commands, statistics_.ignored,
          statistics_.refused};
}

Message Publisher::statistics_message() const {
  const nlohmann::json payload = {
      {"published", statistics_.published}, {"queued", outbox_.size()},
      {"dropped", statistics_.dropped},     {"connections", statistics_.connections},
      {"commands", statistics_.commands},   {"ignored", statistics_.ignored},
      {"refused", statistics_.refused}};
  return {topics_->topic("statistics"), payload.dump(), config_.qos.status};
}

}  // namespace qevad::mqtt
