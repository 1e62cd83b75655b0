// The configuration: one TOML file (default /etc/qevad/qevad.toml), read into one struct with a
// section per part of the daemon. Every key has a default (docs/qevad.md lists them all); a
// key the daemon does not know, a wrong type or a value out of range refuses the whole file
// with "FILE:LINE:COLUMN: reason", so a typo never silently keeps a default.
//
// One validation for start, --check-config and SIGHUP: load_config() parses every section and
// then checks every file the sections name (exists, regular, not readable by others where it is
// a secret, long enough), all without the board. A reload is applied only when the whole file
// passed (and every front end's check(), front_end.hpp).
//
// Adding a section (a front end's own, e.g. [sparkplug], [http.tls]): in files of its own,
// config/NAME.hpp and config/NAME.cpp (compiled into qevad_core), the struct, a
// `void parse_NAME(Section&, NameConfig&)` and, when it names files, a
// `void check_NAME_files(const NameConfig&)` that throws ConfigError (regular_file.hpp has the
// checks). The hook is one include and one member in Config below, and one row in sections() in
// config.cpp. config/NAME.hpp needs only `class Section;` from here.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <toml++/toml.h>

#include "config/https.hpp"
#include "config/mbaps.hpp"
#include "config/roles.hpp"
#include "config/sparkplug.hpp"
#include "config/tls.hpp"

namespace qevad {

using Milliseconds = std::chrono::milliseconds;

// An IPv4 or IPv6 network ("192.168.10.0/24", "::1/128", a bare address is a /32 or /128).
struct Network {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};  // IPv4 in the first 4
  unsigned prefix = 0;

  static std::optional<Network> parse(const std::string& text);
  // `address` in network byte order, 4 or 16 bytes; an IPv4-mapped IPv6 address counts as IPv4.
  bool contains(const std::uint8_t* address, std::size_t size) const;
  std::string text() const;
};

// Where a listener binds: host (an address literal) and port (0: any free port).
struct Endpoint {
  std::string host;
  std::uint16_t port = 0;
  // "127.0.0.1:502", "[::1]:502", "0.0.0.0:0"
  static std::optional<Endpoint> parse(const std::string& text);
  bool operator==(const Endpoint&) const = default;
};

struct BoardConfig {
  // How often the poller reads a snapshot for its subscribers (the web and MQTT front ends).
  Milliseconds poll_interval{500};
};

enum class WordOrder { abcd, cdab };

struct ModbusConfig {
  bool enabled = true;
  Endpoint listen{"127.0.0.1", 502};
  std::vector<Network> allow;  // defaults: 127.0.0.0/8 and ::1/128
  unsigned max_connections = 16;
  Milliseconds idle_timeout{60000};
  Milliseconds frame_timeout{2000};
  std::optional<std::uint8_t> unit_id;  // unset: every unit identifier is answered
  WordOrder word_order = WordOrder::abcd;
  struct Writes {
    bool outputs = false;        // coils of the digital outputs
    bool counters = false;       // counter run flags and the clear coils (counters, latches)
    bool configuration = false;  // every holding register
  } writes;
  struct FailSafe {
    Milliseconds after{0};  // no request for this long: apply (0: never)
    bool on_last_disconnect = false;
    std::vector<std::pair<int, bool>> outputs;  // output channel, value
  } fail_safe;
};

// [mqtt]: the publisher to the plant's broker (mqtt/, docs/mqtt.md).
struct MqttConfig {
  bool enabled = false;
  std::string host = "127.0.0.1";     // a name or an address literal
  std::optional<std::uint16_t> port;  // unset: 1883, or 8883 with TLS
  std::string client_id;              // empty: "qevad-HOST-MODEL"
  std::string prefix = "qeva";        // topics are PREFIX/DEVICE/...
  std::string device;                 // empty: the host name
  unsigned keep_alive_s = 30;
  std::string username;
  std::string password_file;  // the password, one line; read at start, never logged
  struct Tls {
    bool enabled = false;
    std::string ca_file;           // empty: the system's trusted certificates
    std::string certificate_file;  // a client certificate, with key_file
    std::string key_file;
    bool operator==(const Tls&) const = default;
  } tls;
  struct Qos {
    int digital = 0;  // di, do
    int counters = 0;
    int alarms = 0;
    int analog = 0;
    int status = 1;  // status (and its last will), info, statistics
    bool operator==(const Qos&) const = default;
  } qos;
  double analog_deadband = 0.0;  // in the channel's unit; a change must reach it to be published
  Milliseconds republish_interval{300000};  // every value again (0: never)
  unsigned queue_limit = 10000;             // changes kept while the broker is away
  unsigned reconnect_min_s = 1;
  unsigned reconnect_max_s = 60;
  struct Writes {
    bool outputs = false;   // PREFIX/DEVICE/do/N/set
    bool counters = false;  // counter/N/set, alarm/N/set
    bool operator==(const Writes&) const = default;
  } writes;
  bool operator==(const MqttConfig&) const = default;

  std::uint16_t broker_port() const { return port ? *port : (tls.enabled ? 8883 : 1883); }
};

// A write token shorter than this is refused.
inline constexpr std::size_t kMinimumTokenLength = 16;

// [http]: the web panel (http/, docs/web.md).
struct HttpConfig {
  bool enabled = false;
  Endpoint listen{"127.0.0.1", 8080};
  std::vector<std::string> host_names;  // Host header names accepted beside IP literals, localhost
  bool writes = false;
  bool confirm_outputs = true;  // the page asks before it switches an output
  std::string token_file;       // the write token; empty: one is generated at start
  std::string generated_token_file = "/run/qevad/http-token";
  unsigned max_event_rate = 10;  // change events per second to one page, at most
  Milliseconds heartbeat{1000};  // the longest silence of an event stream
  unsigned max_streams = 128;    // event streams served at once
};

struct Config {
  std::string file;  // where it was read from; empty for the built-in defaults
  BoardConfig board;
  ModbusConfig modbus;
  MqttConfig mqtt;
  SparkplugConfig sparkplug;
  HttpConfig http;
  HttpsConfig https;  // config/https.hpp
  TlsConfig tls;      // config/tls.hpp
  Roles roles;        // config/roles.hpp
  MbapsConfig mbaps;  // config/mbaps.hpp
};

class ConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Reads and checks the file and the files it names; throws ConfigError ("FILE:LINE:COLUMN:
// reason", "PATH: reason"). A path that is not a regular file is refused without blocking.
Config load_config(const std::string& path);
// The defaults, as with an empty file.
Config default_config();

// One section of the file while it is read: typed getters that check range and type and
// remember which keys were read, so that finish() refuses the keys nobody knows.
class Section {
 public:
  Section(const toml::table& table, std::string name, const std::string& file);
  const std::string& name() const { return name_; }

  void get(const char* key, bool& out);
  void get(const char* key, std::string& out);
  // "ADDRESS:PORT", "[ADDRESS]:PORT" for IPv6.
  void get(const char* key, Endpoint& out);
  void get(const char* key, std::int64_t& out, std::int64_t min, std::int64_t max);
  void get(const char* key, unsigned& out, unsigned min, unsigned max);
  void get(const char* key, Milliseconds& out, Milliseconds min, Milliseconds max);
  void get(const char* key, double& out, double min, double max);
  // An array of strings.
  void get(const char* key, std::vector<std::string>& out);
  // A sub-table, for sections within sections ([modbus.fail_safe]); empty when absent.
  Section sub(const char* key);
  // An array of tables ([[modbus.fail_safe.output]]); calls `each` with every entry.
  void each_table(const char* key, const std::function<void(Section&)>& each);
  // The source position of `key` for a message of one's own.
  [[noreturn]] void fail(const char* key, const std::string& reason) const;
  // Every key of the section, for tables whose keys are names ([roles]).
  std::vector<std::string> keys() const;
  // Refuses every key that no getter asked for.
  void finish() const;
  // The key's node (null when absent), counted as known; for values of more than one type.
  const toml::node* find(const char* key);

 private:
  [[noreturn]] void fail_at(const toml::node& node, const std::string& reason) const;

  const toml::table* table_;
  std::string name_;
  const std::string* file_;
  std::vector<std::string> used_;
};

}  // namespace qevad
