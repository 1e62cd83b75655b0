// The board core: the one component that holds the board's handle and performs every library
// call, one turn at a time, whichever thread asks. Front ends (Modbus, HTTP, MQTT, Sparkplug)
// parse their protocol into commands and format snapshots and results; they never call the
// library.
//
// - Writes are commands {kind, channel, value} with an origin. The core checks them (the
//   origin's write areas, the channel, the value's range, stopping), applies them, reads the
//   value back in the same turn, logs one audit line per change with the origin, and announces
//   the change to every subscriber at once. A batch (a multi-coil Modbus write) is checked
//   whole before its first call and applied in one turn; outputs of one batch change together.
// - Reads come from the snapshot: every point carries its validity (current; not read because
//   of a failed call; stale: the last good value and when it was read). A point whose read
//   failed never shows as current.
// - Changes are detected once, in the core, whenever points are read (the poll, a Modbus read,
//   a refresh) or a command is applied; subscribers get the new snapshot and the list of points
//   that changed, only for the families they asked for, and only when something changed or a
//   command was applied. A family no subscriber wants is not polled.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qevad {

// What the board said at opening; fixed for the daemon's life. The texts are outside input:
// `model` and `firmware` are valid UTF-8 (invalid bytes replaced by U+FFFD), safe for every
// view; the raw bytes are kept for Modbus device identification.
struct Identity {
  std::string model;        // "QEVA-3105"
  std::string firmware;     // the firmware version text
  std::string model_bytes;  // as the board gave them
  std::string firmware_bytes;
  std::uint32_t device_type = 0;  // DEV_TYPE_QEVA3120 / 3140 / 3105
  unsigned digital_inputs = 0;
  unsigned digital_outputs = 0;
  unsigned analog_inputs = 0;
  std::string library;  // the loaded library's version ("1.2.0")
};

// The outcome of a library call: status 0, or the failing function's name and its status.
struct CallStatus {
  int status = 0;
  const char* function = "";
  bool ok() const { return status == 0; }
};

// "CNT_GetValue failed: status -5 (0xFFFFFFFB)": a failed call in every log line and reply, in
// the status wording every program shares.
std::string call_failure_text(const CallStatus& failure);

// ---- what can be read and written ----------------------------------------------------------

// Every quantity of the board, per channel (module-wide ones take channel 0).
enum class Kind : std::uint8_t {
  // points of the snapshot
  input,          // digital input, 0/1 (read only)
  output,         // digital output, 0/1
  counter,        // counter value of input n (read only; cleared by counter_clear)
  counting,       // counter run flag of input n, 0/1
  latch,          // alarm latch of input n, 0/1 (read only; cleared by latch_clear)
  analog_value,   // reading of analog input n (read only): read() gives the float's bits
  analog_status,  // the board's status of analog input n (read only), see AnalogReading
  analog_range,   // input range code of analog input n, 0 to 255
  analog_enable,  // analog channel enable mask, module-wide, 0 to 255
  // actions (write only; the value is ignored)
  counter_clear,  // read back: the counter's value afterwards
  latch_clear,    // read back: the latch afterwards
  // settings (not in the snapshot: read() reads them from the board)
  input_config,       // configuration byte of input n, 0 to 255
  output_config,      // configuration byte of output n, 0 to 255
  filter_high_width,  // input n's minimum high width, signed 32-bit
  filter_low_width,   // input n's minimum low width, signed 32-bit
  pulse_high_width,   // output n's pulse timing, signed 32-bit each
  pulse_low_width,
  pulse_high_to_low_delay,
  pulse_low_to_high_delay,
  pulse_continue,    // output n's pulse count continue flag, 0/1
  pulse_count,       // output n's pulse count, signed 32-bit
  burnout_detect,    // module-wide, 0/1
  burnout_value,     // module-wide, 0 to 255
  integration_mode,  // module-wide, 0 to 255
  watchdog_timeout,  // module-wide, signed 32-bit (board units)
  diagnostic,        // diagnostic byte n (read only)
};

// "output", "counter_clear", ... as the audit lines name them.
const char* kind_name(Kind kind);

// The families of snapshot points, for subscriptions and polling.
enum class Family : std::uint8_t {
  inputs = 1U << 0,
  outputs = 1U << 1,
  counters = 1U << 2,  // values and run flags
  latches = 1U << 3,
  analog = 1U << 4,  // readings, ranges, the enable mask
};

class Families {
 public:
  constexpr Families() = default;
  constexpr Families(Family family) : bits_(static_cast<std::uint8_t>(family)) {}  // NOLINT
  static constexpr Families all() { return Families(0x1F); }
  constexpr bool has(Family family) const {
    return (bits_ & static_cast<std::uint8_t>(family)) != 0;
  }
  constexpr bool empty() const { return bits_ == 0; }
  constexpr Families operator|(Families other) const { return Families(bits_ | other.bits_); }
  constexpr Families operator&(Families other) const { return Families(bits_ & other.bits_); }
  constexpr bool operator==(const Families&) const = default;

 private:
  constexpr explicit Families(unsigned bits) : bits_(static_cast<std::uint8_t>(bits)) {}
  std::uint8_t bits_ = 0;
};
constexpr Families operator|(Family a, Family b) { return Families(a) | Families(b); }

// The family of a snapshot point's kind; nothing for actions and settings.
std::optional<Family> family_of(Kind kind);

// Which write switch a kind needs: outputs (output), counters (counting, counter_clear,
// latch_clear) or configuration (every setting, analog_range, analog_enable). Read-only kinds
// need none and are never written.
enum class Area : std::uint8_t { read_only, outputs, counters, configuration };
Area area_of(Kind kind);

// What an origin may write: its front end's switches ([modbus.writes], [mqtt.writes], [http]
// writes), narrowed by its role where it has one.
struct WriteAreas {
  bool outputs = false;
  bool counters = false;
  bool configuration = false;
  bool allows(Area area) const;
  bool operator==(const WriteAreas&) const = default;
};

// Who sent a command: the protocol ("modbus", "mbaps", "http", "https", "mqtt", "sparkplug",
// "fail-safe"), the peer ("[::1]:50412", the broker "host:port"), the principal ("role
// operator", "token", "client ID"; empty when the protocol has none) and its write areas.
struct Origin {
  std::string protocol;
  std::string peer;
  std::string principal;
  WriteAreas writes;
  // "modbus [::1]:50412" or "mbaps 10.0.0.5:40000 role operator", for the log.
  std::string text() const;
};

struct Command {
  Kind kind = Kind::output;
  unsigned channel = 0;
  std::int64_t value = 0;  // 0/1 for flags, a byte, or a signed 32-bit value (see Kind)
  bool operator==(const Command&) const = default;
};

// How a command or batch went. Every refusal is checked before the first library call, so a
// refused command or batch changes nothing.
enum class Outcome : std::uint8_t {
  applied,
  writes_off,       // the origin's write areas do not include the kind's (a read-only kind too)
  no_such_channel,  // the board has no such channel of that kind
  out_of_range,     // the value is outside the kind's range
  stopping,         // the daemon is stopping: every write is refused from then on
  failed,           // a library call failed: `failure`; earlier commands of a batch stay applied
};
// "applied", "writes are off", "no such channel", "value out of range", "stopping",
// "the board refused" (the failure is reported beside it).
const char* outcome_text(Outcome outcome);

struct CommandResult {
  Outcome outcome = Outcome::applied;
  CallStatus failure;          // failed: the call and its status
  std::int64_t read_back = 0;  // applied: the value read back (see Kind)
  bool ok() const { return outcome == Outcome::applied; }
};

struct BatchResult {
  Outcome outcome = Outcome::applied;
  std::size_t index = 0;  // refused or failed: the command it was about
  CallStatus failure;
  std::vector<std::int64_t> read_back;  // applied: one per command
  bool ok() const { return outcome == Outcome::applied; }
};

// ---- the snapshot --------------------------------------------------------------------------

struct Validity {
  enum class State : std::uint8_t {
    current,     // the latest read succeeded
    unread,      // not read yet
    failed,      // the latest read failed (`failure`) and no good value was ever read: value 0
    stale,       // the latest read failed (`failure`); the value is the last good one, read at
                 // `since`
    not_finite,  // analog: read, but the reading is NaN or infinite (value 0)
  };
  State state = State::unread;
  CallStatus failure;
  std::chrono::system_clock::time_point since;  // stale: when the value was last read good
  bool current() const { return state == State::current; }
  bool operator==(const Validity& other) const;
};
// "current", "unread", "failed", "stale", "not finite"
const char* state_name(Validity::State state);

template <class T>
struct Point {
  T value{};
  Validity validity;
};

// What Modbus's analog_status register says of a reading the board gave as valid that is NaN or
// infinite (the snapshot marks the point not_finite).
inline constexpr std::uint8_t kReadingNotFinite = 254;

struct AnalogReading {
  float value = 0.0F;         // 0 unless status is 0 and the point is current
  std::uint8_t status = 255;  // the board's: 0 valid, 1 channel disabled, 2 open input, other
                              // codes the board's; 255 no reading
  std::uint8_t range = 0;     // input range code
  bool operator==(const AnalogReading&) const = default;
};

struct Snapshot {
  std::uint64_t sequence = 0;                   // 1, 2, ... per change
  std::chrono::system_clock::time_point taken;  // when the latest change was read
  std::vector<Point<bool>> inputs;              // per digital input
  std::vector<Point<bool>> outputs;             // per digital output
  std::vector<Point<std::uint32_t>> counters;   // per digital input
  std::vector<Point<bool>> counting;            // counter run flags, per digital input
  std::vector<Point<bool>> latches;             // alarm latches, per digital input
  std::vector<Point<AnalogReading>> analog;     // per analog input (none without them)
  Point<std::uint8_t> analog_enabled;           // the enable mask (unread without analog inputs)

  // Every point that exists is current.
  bool all_current() const;
  // The failure of the first point that is not current (for "the board is in error" lines);
  // ok() when all are current.
  CallStatus first_failure() const;
};

// A point whose value or validity changed.
struct Change {
  Kind kind;  // input, output, counter, counting, latch, analog_value (the whole reading),
              // analog_enable
  unsigned channel;
  bool operator==(const Change&) const = default;
};

struct Update {
  std::shared_ptr<const Snapshot> snapshot;
  std::vector<Change> changes;   // in the subscriber's families only
  std::optional<Origin> origin;  // set when a command caused it (changes may then be empty)
  bool initial = false;          // the first update of a subscription: every point listed
};

// ---- the core ------------------------------------------------------------------------------

class BoardError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class BoardCore;

// A subscription; unsubscribes when destroyed or reset. After reset() returns the callback is
// not called again (unless reset() runs inside the callback itself).
class Subscription {
 public:
  Subscription() = default;
  Subscription(Subscription&& other) noexcept;
  Subscription& operator=(Subscription&& other) noexcept;
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription();
  void reset();

 private:
  friend class BoardCore;
  Subscription(BoardCore* core, std::uint64_t id) : core_(core), id_(id) {}
  BoardCore* core_ = nullptr;
  std::uint64_t id_ = 0;
};

class BoardCore {
 public:
  using Subscriber = std::function<void(const Update&)>;

  // Opens and identifies the board; throws BoardError with a sentence for the log when the
  // node cannot be opened or the board is not one of the known models. Reads nothing else.
  explicit BoardCore(std::chrono::milliseconds poll_interval);
  ~BoardCore();  // stops the core's thread, closes the handle
  BoardCore(const BoardCore&) = delete;
  BoardCore& operator=(const BoardCore&) = delete;

  const Identity& identity() const { return identity_; }

  // ---- reads
  // The latest snapshot; no library call.
  std::shared_ptr<const Snapshot> snapshot() const;
  // Reads the families now, in one turn, and returns the snapshot that holds them.
  std::shared_ptr<const Snapshot> refresh(Families families);
  // One read of `count` values of `kind` from channel `first` (module-wide kinds: first 0,
  // count 1) into `values`.
  struct Query {
    Kind kind;
    unsigned first;
    unsigned count;
    std::int64_t* values;
  };
  // Reads every query from the board in one turn (Modbus answers the board as it is now);
  // snapshot points read here go into the snapshot like a poll's. Channels must exist (the
  // caller's table knows the totals). Returns the first failing call; the values of a failed
  // query are 0.
  CallStatus read(std::span<const Query> queries);

  // ---- writes
  CommandResult apply(const Command& command, const Origin& origin);
  BatchResult apply(std::span<const Command> commands, const Origin& origin);
  // A refusal a front end decides itself (a wrong token, a role that may not): logged with the
  // origin, rate-limited like the core's own refusals.
  void refused(const Origin& origin, std::string_view reason);
  // From now on every write is refused with Outcome::stopping.
  void begin_stopping();
  bool stopping() const;

  // ---- changes
  // The callback runs on the core's thread, one update at a time in order: copy what you need
  // and post it to your own executor; do not block there. It may call apply() and read().
  // The first update (initial) carries the snapshot as it is; the families are then polled.
  Subscription subscribe(Families families, Subscriber subscriber);
  // Starts the core's thread (polling, announcing); a steady period, not period plus work.
  void start();
  void set_poll_interval(std::chrono::milliseconds interval);
  void stop();

 private:
  friend class Subscription;
  struct Impl;
  void unsubscribe(std::uint64_t id);

  Identity identity_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qevad
