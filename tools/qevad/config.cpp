/*
 * Reads the daemon's TOML file into a Config and stops at the first mistake with a ConfigError
 * that gives file, line and column where known. A Section wraps one table: each get() leaves the
 * target's value alone when the key is absent, so defaults set beforehand survive, and records the
 * key as used. finish() then refuses keys nobody asked for, so it has to follow the last get() on
 * a Section. load_config() goes through the table in sections() twice, first to parse each
 * section, then to check the files they name.
 */
#include "config.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <sstream>

#include "host_port.hpp"
#include "number_text.hpp"
#include "regular_file.hpp"

namespace qevad {

// ---- networks and endpoints ----------------------------------------------------------------

std::optional<Network> Network::parse(const std::string& text) {
  Network network;
  std::string address = text;
  std::optional<unsigned> prefix;
  if (const auto slash = text.find('/'); slash != std::string::npos) {
    address = text.substr(0, slash);
    prefix = qeva::text::parse_integer<unsigned>(std::string_view(text).substr(slash + 1));
    if (!prefix) return std::nullopt;
  }
  if (inet_pton(AF_INET, address.c_str(), network.bytes.data()) == 1) {
    network.prefix = prefix.value_or(32);
    if (network.prefix > 32) return std::nullopt;
  } else if (inet_pton(AF_INET6, address.c_str(), network.bytes.data()) == 1) {
    network.v6 = true;
    network.prefix = prefix.value_or(128);
    if (network.prefix > 128) return std::nullopt;
  } else {
    return std::nullopt;
  }
  return network;
}

bool Network::contains(const std::uint8_t* address, std::size_t size) const {
  static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (size == 16 && std::memcmp(address, kMapped, 12) == 0) {
    address += 12;
    size = 4;
  }
  if ((size == 16) != v6) return false;
  for (unsigned bit = 0; bit < prefix; ++bit) {
    const unsigned mask = 0x80U >> (bit % 8);
    if ((address[bit / 8] & mask) != (bytes[bit / 8] & mask)) return false;
  }
  return true;
}

std::string Network::text() const {
  char buffer[INET6_ADDRSTRLEN] = {};
  inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), buffer, sizeof buffer);
  return std::string(buffer) + "/" + std::to_string(prefix);
}

std::optional<Endpoint> Endpoint::parse(const std::string& text) {
  auto parts = qeva::text::parse_host_port(text);
  if (!parts || !Network::parse(parts->host)) return std::nullopt;
  return Endpoint{std::move(parts->host), parts->port};
}

// ---- sections ------------------------------------------------------------------------------

namespace {

std::string position(const std::string& file, const toml::source_region& where) {
  std::ostringstream out;
  out << file << ':' << where.begin.line << ':' << where.begin.column;
  return out.str();
}

// The shortest text without an exponent that reads back as `value`, whatever the locale.
std::string shortest_text(double value) {
  std::array<char, 64> text{};
  // 1e6 comes out as 1000000. A value like 1e300 needs more than the 64 characters in this form;
  // to_chars reports that, and the second call gives the shorter 1e+300.
  auto [end, error] =
      std::to_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed);
  if (error != std::errc{})  // too long without one
    end = std::to_chars(text.data(), text.data() + text.size(), value).ptr;
  return {text.data(), end};
}

// Used for a table the file lacks. It is static because a Section keeps only a pointer to its
// table.
const toml::table& empty_table() {
  static const toml::table table;
  return table;
}

}  // namespace

// Keeps pointers to `table` and `file`, so both must outlive the Section; only the name is its
// own.
Section::Section(const toml::table& table, std::string name, const std::string& file)
    : table_(&table), name_(std::move(name)), file_(&file) {}

const toml::node* Section::find(const char* key) {
  // Recorded whether the key is present or not: this list is what finish() takes for the known
  // keys. Repeats do no harm.
  used_.emplace_back(key);
  return table_->get(key);
}

void Section::fail_at(const toml::node& node, const std::string& reason) const {
  throw ConfigError(position(*file_, node.source()) + ": " + reason);
}

void Section::fail(const char* key, const std::string& reason) const {
  const toml::node* node = table_->get(key);
  const std::string what = name_.empty() ? key : name_ + "." + key;
  if (node == nullptr)
    throw ConfigError(position(*file_, table_->source()) + ": " + what + ": " + reason);
  fail_at(*node, what + ": " + reason);
}

void Section::get(const char* key, bool& out) {
  if (const toml::node* node = find(key)) {
    const auto value = node->value<bool>();
    if (!node->is_boolean() || !value) fail(key, "must be true or false");
    out = *value;
  }
}

void Section::get(const char* key, std::string& out) {
  if (const toml::node* node = find(key)) {
    if (!node->is_string()) fail(key, "must be a string");
    out = *node->value<std::string>();
  }
}

void Section::get(const char* key, Endpoint& out) {
  std::string text;
  get(key, text);
  // The string overload cannot say whether the key was there, so that is asked here: an absent key
  // keeps the default, while an empty string goes on and is refused.
  if (find(key) == nullptr) return;
  const auto endpoint = Endpoint::parse(text);
  if (!endpoint) fail(key, "'" + text + "' is not ADDRESS:PORT ([ADDRESS]:PORT for IPv6)");
  out = *endpoint;
}

void Section::get(const char* key, std::int64_t& out, std::int64_t min, std::int64_t max) {
  if (const toml::node* node = find(key)) {
    if (!node->is_integer()) fail(key, "must be an integer");
    const std::int64_t value = *node->value<std::int64_t>();
    if (value < min || value > max)
      fail(key, std::to_string(value) + " is out of range " + std::to_string(min) + " to " +
                    std::to_string(max));
    out = value;
  }
}

void Section::get(const char* key, unsigned& out, unsigned min, unsigned max) {
  // Range-checked as a 64-bit integer, starting from the present value. Narrowing first would let
  // 4294967297 wrap round to 1 and pass; with the key absent, the default is cast back unchanged.
  std::int64_t value = out;
  get(key, value, min, max);
  out = static_cast<unsigned>(value);
}

void Section::get(const char* key, Milliseconds& out, Milliseconds min, Milliseconds max) {
  std::int64_t value = out.count();
  get(key, value, min.count(), max.count());
  out = Milliseconds(value);
}

void Section::get(const char* key, double& out, double min, double max) {
  if (const toml::node* node = find(key)) {
    if (!node->is_number()) fail(key, "must be a number");
    const double value = node->value<double>().value_or(0.0);
    // Written as a negated test so that nan, which TOML allows, is refused: both comparisons with
    // it are false.
    if (!(value >= min && value <= max))
      fail(key, shortest_text(value) + " is out of range " + shortest_text(min) + " to " +
                    shortest_text(max));
    out = value;
  }
}

void Section::get(const char* key, std::vector<std::string>& out) {
  if (const toml::node* node = find(key)) {
    const toml::array* array = node->as_array();
    if (array == nullptr) fail(key, "must be an array of strings");
    out.clear();
    for (const toml::node& entry : *array) {
      if (!entry.is_string()) fail_at(entry, name_ + "." + key + ": must be an array of strings");
      out.push_back(*entry.value<std::string>());
    }
  }
}

Section Section::sub(const char* key) {
  const std::string name = name_.empty() ? key : name_ + "." + key;
  if (const toml::node* node = find(key)) {
    if (!node->is_table()) fail(key, "must be a table");
    return {*node->as_table(), name, *file_};
  }
  // A missing table acts as an empty one: the caller reads it the same way and each key keeps its
  // default.
  return {empty_table(), name, *file_};
}

void Section::each_table(const char* key, const std::function<void(Section&)>& each) {
  const toml::node* node = find(key);
  if (node == nullptr) return;
  const toml::array* array = node->as_array();
  if (array == nullptr) fail(key, "must be an array of tables ([[" + name_ + "." + key + "]])");
  for (const toml::node& entry : *array) {
    if (!entry.is_table()) fail_at(entry, name_ + "." + key + ": every entry must be a table");
    Section section(*entry.as_table(), name_ + "." + key, *file_);
    each(section);
    // Each entry has its own record of used keys, so it is finished here, once `each` has read it;
    // the callback need not do so.
    section.finish();
  }
}

// Listing does not mark the keys used: finish() still refuses those not looked up one by one.
std::vector<std::string> Section::keys() const {
  std::vector<std::string> keys;
  for (const auto& [key, node] : *table_) keys.emplace_back(key.str());
  return keys;
}

void Section::finish() const {
  for (const auto& [key, node] : *table_) {
    // If poll_interval_ms were misspelt as poll_intervall_ms, the default would quietly stay; this
    // makes it an error at that key.
    if (std::find(used_.begin(), used_.end(), key.str()) == used_.end()) {
      const std::string what =
          name_.empty() ? std::string(key.str()) : name_ + "." + std::string(key.str());
      throw ConfigError(position(*file_, node.source()) + ": unknown key " + what);
    }
  }
}

// ---- the sections --------------------------------------------------------------------------

namespace {

void parse_board(Section& section, BoardConfig& board) {
  section.get("poll_interval_ms", board.poll_interval, Milliseconds(20), Milliseconds(3600000));
}

void parse_modbus(Section& section, ModbusConfig& modbus) {
  section.get("enabled", modbus.enabled);
  section.get("listen", modbus.listen);
  std::vector<std::string> allow;
  section.get("allow", allow);
  // A list in the file takes the place of the loopback networks from default_config() and does not
  // add to them. Without the key they stay.
  if (section.find("allow") != nullptr) {
    modbus.allow.clear();
    for (const std::string& text : allow) {
      const auto network = Network::parse(text);
      if (!network)
        section.fail("allow", "'" + text + "' is not a network (ADDRESS or ADDRESS/PREFIX)");
      modbus.allow.push_back(*network);
    }
  }
  section.get("max_connections", modbus.max_connections, 1, 4096);
  section.get("idle_timeout_ms", modbus.idle_timeout, Milliseconds(100), Milliseconds(86400000));
  section.get("frame_timeout_ms", modbus.frame_timeout, Milliseconds(10), Milliseconds(600000));
  // An absent key keeps the default. "any" clears the optional; a number is held to 0 to 255
  // first, so the narrowing loses nothing.
  if (const toml::node* unit = section.find("unit_id")) {
    if (unit->is_string() && *unit->value<std::string>() == "any") {
      modbus.unit_id.reset();
    } else {
      if (!unit->is_integer()) section.fail("unit_id", "must be \"any\" or an integer 0 to 255");
      std::int64_t id = 0;
      section.get("unit_id", id, 0, 255);
      modbus.unit_id = static_cast<std::uint8_t>(id);
    }
  }
  std::string order;
  section.get("word_order", order);
  if (order == "ABCD")
    modbus.word_order = WordOrder::abcd;
  else if (order == "CDAB")
    modbus.word_order = WordOrder::cdab;
  else if (!order.empty())
    section.fail("word_order", R"(must be "ABCD" or "CDAB")");

  Section writes = section.sub("writes");
  writes.get("outputs", modbus.writes.outputs);
  writes.get("counters", modbus.writes.counters);
  writes.get("configuration", modbus.writes.configuration);
  // The parent only knows that `writes` was asked for. What is inside is checked by this finish(),
  // so every sub-table needs its own.
  writes.finish();

  Section fail_safe = section.sub("fail_safe");
  fail_safe.get("after_ms", modbus.fail_safe.after, Milliseconds(0), Milliseconds(86400000));
  fail_safe.get("on_last_disconnect", modbus.fail_safe.on_last_disconnect);
  fail_safe.each_table("output", [&](Section& output) {
    std::int64_t channel = -1;
    bool value = false;
    output.get("channel", channel, 0, 31);
    output.get("value", value);
    // get() is silent about an absent key, so both required keys are tested here, before the entry
    // is stored.
    if (output.find("channel") == nullptr) output.fail("channel", "is required");
    if (output.find("value") == nullptr) output.fail("value", "is required");
    for (const auto& [earlier, earlier_value] : modbus.fail_safe.outputs)
      if (earlier == channel)
        output.fail("channel", "output " + std::to_string(channel) + " is given twice");
    modbus.fail_safe.outputs.emplace_back(static_cast<int>(channel), value);
  });
  fail_safe.finish();
}

// A topic level or levels of our own: no wildcards, no empty level, not a "$" topic.
void check_topic_part(Section& section, const char* key, const std::string& text, bool levels) {
  if (section.find(key) == nullptr) return;
  // A slash at either end or two in a row means an empty level: plant/hall passes as a prefix, but
  // /plant, plant/ and plant//hall do not. As a single level plant/hall fails too, because a slash
  // is then among the refused characters.
  const bool empty_level = text.empty() || text.front() == '/' || text.back() == '/' ||
                           text.find("//") != std::string::npos;
  if (empty_level || text.find_first_of(levels ? "+#" : "+#/") != std::string::npos ||
      text.front() == '$' || text.find('\0') != std::string::npos)
    section.fail(key, "'" + text + "' is not a topic " + (levels ? "prefix" : "level") +
                          " (no +, #, leading $ or empty level" + (levels ? ")" : ", no /)"));
}

void parse_mqtt(Section& section, MqttConfig& mqtt) {
  section.get("enabled", mqtt.enabled);
  section.get("host", mqtt.host);
  if (mqtt.host.empty()) section.fail("host", "must not be empty");
  std::int64_t port = 0;
  section.get("port", port, 1, 65535);
  // `port` is a local that starts at 0, so without this test an absent key would store that 0 over
  // the default.
  if (section.find("port") != nullptr) mqtt.port = static_cast<std::uint16_t>(port);
  section.get("client_id", mqtt.client_id);
  section.get("prefix", mqtt.prefix);
  check_topic_part(section, "prefix", mqtt.prefix, true);
  section.get("device", mqtt.device);
  if (!mqtt.device.empty()) check_topic_part(section, "device", mqtt.device, false);
  section.get("keep_alive_s", mqtt.keep_alive_s, 5, 65535);
  section.get("username", mqtt.username);
  section.get("password_file", mqtt.password_file);
  if (!mqtt.password_file.empty() && mqtt.username.empty())
    section.fail("password_file", "needs a username");
  section.get("analog_deadband", mqtt.analog_deadband, 0.0, 1.0e6);
  section.get("republish_interval_ms", mqtt.republish_interval, Milliseconds(0),
              Milliseconds(86400000));
  section.get("queue_limit", mqtt.queue_limit, 1, 1000000);
  section.get("reconnect_min_s", mqtt.reconnect_min_s, 1, 3600);
  section.get("reconnect_max_s", mqtt.reconnect_max_s, 1, 3600);
  // Compared after both are read, with defaults in place: raising only reconnect_min_s above the
  // default maximum fails too, and the error then points at the [mqtt] table.
  if (mqtt.reconnect_max_s < mqtt.reconnect_min_s)
    section.fail("reconnect_max_s", "must be at least reconnect_min_s");

  Section tls = section.sub("tls");
  tls.get("enabled", mqtt.tls.enabled);
  tls.get("ca_file", mqtt.tls.ca_file);
  tls.get("certificate_file", mqtt.tls.certificate_file);
  tls.get("key_file", mqtt.tls.key_file);
  // True when exactly one of the two is set. The error names that one, so that it has a line in
  // the file to point at.
  if (mqtt.tls.certificate_file.empty() != mqtt.tls.key_file.empty())
    tls.fail(mqtt.tls.key_file.empty() ? "certificate_file" : "key_file",
             "certificate_file and key_file go together");
  tls.finish();

  Section qos = section.sub("qos");
  for (auto [key, level] : {std::pair{"digital", &mqtt.qos.digital},
                            {"counters", &mqtt.qos.counters},
                            {"alarms", &mqtt.qos.alarms},
                            {"analog", &mqtt.qos.analog},
                            {"status", &mqtt.qos.status}}) {
    std::int64_t value = *level;
    qos.get(key, value, 0, 2);
    *level = static_cast<int>(value);
  }
  qos.finish();

  Section writes = section.sub("writes");
  writes.get("outputs", mqtt.writes.outputs);
  writes.get("counters", mqtt.writes.counters);
  writes.finish();
}

void parse_http(Section& section, HttpConfig& http) {
  section.get("enabled", http.enabled);
  section.get("listen", http.listen);
  section.get("host_names", http.host_names);
  section.get("writes", http.writes);
  section.get("confirm_outputs", http.confirm_outputs);
  section.get("token_file", http.token_file);
  section.get("generated_token_file", http.generated_token_file);
  // This and the other checks made while parsing apply to a disabled section too, whereas
  // check_http_files() passes over it.
  if (http.generated_token_file.empty()) section.fail("generated_token_file", "must not be empty");
  section.get("max_event_rate", http.max_event_rate, 1, 100);
  section.get("heartbeat_ms", http.heartbeat, Milliseconds(100), Milliseconds(60000));
  section.get("max_streams", http.max_streams, 1, 1000);
}

// The files [mqtt] names: the password (a secret), the TLS files (the key a secret).
void check_mqtt_files(const MqttConfig& mqtt) {
  if (!mqtt.enabled) return;
  // Comes before the TLS test, since the password does not depend on TLS. The contents are dropped
  // here: reading the file is the check.
  if (!mqtt.password_file.empty()) read_secret_file(mqtt.password_file, "mqtt.password_file", 1);
  if (!mqtt.tls.enabled) return;
  if (!mqtt.tls.ca_file.empty()) check_regular_file(mqtt.tls.ca_file, "mqtt.tls.ca_file", false);
  if (!mqtt.tls.certificate_file.empty())
    check_regular_file(mqtt.tls.certificate_file, "mqtt.tls.certificate_file", false);
  if (!mqtt.tls.key_file.empty()) check_regular_file(mqtt.tls.key_file, "mqtt.tls.key_file", true);
}

// The write token, when one is given and writes are on (a generated one is made at start).
void check_http_files(const HttpConfig& http) {
  if (http.enabled && http.writes && !http.token_file.empty())
    read_secret_file(http.token_file, "http.token_file", kMinimumTokenLength);
}

struct SectionHooks {
  const char* name;
  void (*parse)(Section&, Config&);
  void (*check_files)(const Config&);  // null: the section names no files
};

// Every section the file may hold: name, how it is read into the Config, how the files it
// names are checked.
const std::vector<SectionHooks>& sections() {
  // The order counts: https is also given the http and tls settings, and mbaps the tls ones, so
  // their rows come after those. A row added here is parsed, checked for unknown keys and accepted
  // in the file without a change to load_config().
  static const std::vector<SectionHooks> table = {
      {"board", [](Section& s, Config& c) { parse_board(s, c.board); }, nullptr},
      {"modbus", [](Section& s, Config& c) { parse_modbus(s, c.modbus); }, nullptr},
      {"mqtt", [](Section& s, Config& c) { parse_mqtt(s, c.mqtt); },
       [](const Config& c) { check_mqtt_files(c.mqtt); }},
      {"sparkplug", [](Section& s, Config& c) { parse_sparkplug(s, c.sparkplug); },
       [](const Config& c) { check_sparkplug(c.sparkplug, c.mqtt.enabled); }},
      {"http", [](Section& s, Config& c) { parse_http(s, c.http); },
       [](const Config& c) { check_http_files(c.http); }},
      {"tls", [](Section& s, Config& c) { parse_tls(s, c.tls); }, nullptr},
      {"https", [](Section& s, Config& c) { parse_https(s, c.https, c.http, c.tls); }, nullptr},
      {"roles", [](Section& s, Config& c) { parse_roles(s, c.roles); }, nullptr},
      {"mbaps", [](Section& s, Config& c) { parse_mbaps(s, c.mbaps, c.tls); }, nullptr},
  };
  return table;
}

}  // namespace

Config default_config() {
  Config config;
  // The Modbus allow list starts with the loopback networks only. Both literals parse, so the
  // optionals can be dereferenced without a test.
  config.modbus.allow = {*Network::parse("127.0.0.0/8"), *Network::parse("::1/128")};
  return config;
}

Config load_config(const std::string& path) {
  constexpr std::size_t kMaxConfigSize = 1U << 20;
  const std::string text = read_regular_file(path, kMaxConfigSize);
  toml::table root;
  try {
    root = toml::parse(text, path);
  } catch (const toml::parse_error& error) {
    const auto& where = error.source();
    if (where.begin.line == 0) throw ConfigError(path + ": " + std::string(error.description()));
    throw ConfigError(position(path, where) + ": " + std::string(error.description()));
  }
  Config config = default_config();
  // Set before `top` is made: the Sections keep a pointer to this string for their messages.
  config.file = path;
  Section top(root, "", config.file);
  for (const SectionHooks& hooks : sections()) {
    // An absent section is parsed too, as an empty table, so checks that compare settings also run
    // on the defaults. The lookup makes the name known to top.finish(), which then refuses a
    // misspelt table such as [mqt].
    Section section = top.sub(hooks.name);
    hooks.parse(section, config);
    section.finish();
  }
  top.finish();
  // A second pass, because a check may need another section, as sparkplug does mqtt.enabled, and
  // that must have been read by then.
  for (const SectionHooks& hooks : sections())
    if (hooks.check_files != nullptr) hooks.check_files(config);
  return config;
}

}  // namespace qevad
