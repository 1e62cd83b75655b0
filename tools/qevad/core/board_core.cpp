/*
 * Owns the open board and serves it to several callers through reads, checked writes, snapshots
 * and subscriptions. A caller takes a turn under `board`, makes its library calls, merges the
 * results into `working` under `state`, and ends with publish, which copies `working` to a new
 * shared snapshot if something changed and queues an update. The core's thread hands those updates
 * to the subscribers and polls the families they want through refresh. Where both locks are needed
 * `board` is taken first, and callbacks run with neither held. The destructor ends the thread
 * before it closes the board.
 */
#include "core/board_core.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cerrno>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "core/board_calls.hpp"
#include "core/utf8_text.hpp"
#include "log.hpp"
#include "qevaapi.h"
#include "status_text.hpp"

namespace qevad {

// ---- names and tables ----------------------------------------------------------------------

const char* kind_name(Kind kind) {
  switch (kind) {
    case Kind::input:
      return "input";
    case Kind::output:
      return "output";
    case Kind::counter:
      return "counter";
    case Kind::counting:
      return "counting";
    case Kind::latch:
      return "latch";
    case Kind::analog_value:
      return "analog_value";
    case Kind::analog_status:
      return "analog_status";
    case Kind::analog_range:
      return "analog_range";
    case Kind::analog_enable:
      return "analog_enable";
    case Kind::counter_clear:
      return "counter_clear";
    case Kind::latch_clear:
      return "latch_clear";
    case Kind::input_config:
      return "input_config";
    case Kind::output_config:
      return "output_config";
    case Kind::filter_high_width:
      return "filter_high_width";
    case Kind::filter_low_width:
      return "filter_low_width";
    case Kind::pulse_high_width:
      return "pulse_high_width";
    case Kind::pulse_low_width:
      return "pulse_low_width";
    case Kind::pulse_high_to_low_delay:
      return "pulse_high_to_low_delay";
    case Kind::pulse_low_to_high_delay:
      return "pulse_low_to_high_delay";
    case Kind::pulse_continue:
      return "pulse_continue";
    case Kind::pulse_count:
      return "pulse_count";
    case Kind::burnout_detect:
      return "burnout_detect";
    case Kind::burnout_value:
      return "burnout_value";
    case Kind::integration_mode:
      return "integration_mode";
    case Kind::watchdog_timeout:
      return "watchdog_timeout";
    case Kind::diagnostic:
      return "diagnostic";
  }
  return "?";
}

// Decides which subscribers hear of a change: the dispatch loop drops a change whose kind has no
// family here. counting travels with the counters, and range and enable with the analog values.
std::optional<Family> family_of(Kind kind) {
  switch (kind) {
    case Kind::input:
      return Family::inputs;
    case Kind::output:
      return Family::outputs;
    case Kind::counter:
    case Kind::counting:
      return Family::counters;
    case Kind::latch:
      return Family::latches;
    case Kind::analog_value:
    case Kind::analog_status:
    case Kind::analog_range:
    case Kind::analog_enable:
      return Family::analog;
    default:
      return std::nullopt;
  }
}

// The permission a write needs. Read-only kinds are listed one by one and anything unlisted counts
// as configuration, so a new kind that cannot be written must be added to the first group.
Area area_of(Kind kind) {
  switch (kind) {
    case Kind::input:
    case Kind::counter:
    case Kind::latch:
    case Kind::analog_value:
    case Kind::analog_status:
    case Kind::diagnostic:
      return Area::read_only;
    case Kind::output:
      return Area::outputs;
    case Kind::counting:
    case Kind::counter_clear:
    case Kind::latch_clear:
      return Area::counters;
    default:
      return Area::configuration;
  }
}

bool WriteAreas::allows(Area area) const {
  switch (area) {
    case Area::outputs:
      return outputs;
    case Area::counters:
      return counters;
    case Area::configuration:
      return configuration;
    case Area::read_only:
      return false;
  }
  return false;
}

std::string call_failure_text(const CallStatus& failure) {
  return std::string(failure.function) + " failed: " + qeva::status::text(failure.status);
}

std::string Origin::text() const {
  std::string text = protocol;
  if (!peer.empty()) text += " " + peer;
  if (!principal.empty()) text += " " + principal;
  return text;
}

const char* outcome_text(Outcome outcome) {
  switch (outcome) {
    case Outcome::applied:
      return "applied";
    case Outcome::writes_off:
      return "writes are off";
    case Outcome::no_such_channel:
      return "no such channel";
    case Outcome::out_of_range:
      return "value out of range";
    case Outcome::stopping:
      return "stopping";
    case Outcome::failed:
      return "the board refused";
  }
  return "?";
}

const char* state_name(Validity::State state) {
  switch (state) {
    case Validity::State::current:
      return "current";
    case Validity::State::unread:
      return "unread";
    case Validity::State::failed:
      return "failed";
    case Validity::State::stale:
      return "stale";
    case Validity::State::not_finite:
      return "not finite";
  }
  return "?";
}

// Decides whether a merge counts as a change. Of the failure only the status is compared, so the
// same error reported by another function is not news.
bool Validity::operator==(const Validity& other) const {
  // When a current point was read does not make it another point; when a stale one was last
  // good does.
  if (state != other.state || failure.status != other.failure.status) return false;
  if (state == State::stale) return since == other.since;
  return true;
}

namespace {

template <class T>
bool all_points_current(const std::vector<Point<T>>& points) {
  return std::all_of(points.begin(), points.end(),
                     [](const Point<T>& p) { return p.validity.current(); });
}

// Keeps a failure already in `out`, so chained calls yield the first one in family order. A point
// that is not finite carries no failure and is passed over.
template <class T>
void first_failure_of(const std::vector<Point<T>>& points, CallStatus& out) {
  for (const Point<T>& p : points)
    if (out.ok() && !p.validity.current() && !p.validity.failure.ok()) out = p.validity.failure;
}

}  // namespace

// A family the board lacks has no points and counts as current. The enable mask counts only with
// analog inputs; without them polls skip it, and it would hold the whole snapshot back.
bool Snapshot::all_current() const {
  return all_points_current(inputs) && all_points_current(outputs) &&
         all_points_current(counters) && all_points_current(counting) &&
         all_points_current(latches) && all_points_current(analog) &&
         (analog.empty() || analog_enabled.validity.current());
}

// Can be ok while all_current() is false, for example when the only point that is not current is a
// non-finite reading.
CallStatus Snapshot::first_failure() const {
  CallStatus out;
  first_failure_of(inputs, out);
  first_failure_of(outputs, out);
  first_failure_of(counters, out);
  first_failure_of(counting, out);
  first_failure_of(latches, out);
  first_failure_of(analog, out);
  if (out.ok() && !analog.empty() && !analog_enabled.validity.failure.ok())
    out = analog_enabled.validity.failure;
  return out;
}

// ---- the implementation --------------------------------------------------------------------

namespace {

using SystemClock = std::chrono::system_clock;
using SteadyClock = std::chrono::steady_clock;

constexpr std::int64_t kInt32Min = INT32_MIN;
constexpr std::int64_t kInt32Max = INT32_MAX;

struct Range {
  std::int64_t min;
  std::int64_t max;
};

// The limits keep the later narrowing lossless: a byte setting of 256 would reach the board as 0,
// and the default is what fits the library's 32-bit integers.
Range range_of(Kind kind) {
  switch (kind) {
    case Kind::output:
    case Kind::counting:
    case Kind::pulse_continue:
    case Kind::burnout_detect:
      return {0, 1};
    case Kind::analog_range:
    case Kind::analog_enable:
    case Kind::input_config:
    case Kind::output_config:
    case Kind::burnout_value:
    case Kind::integration_mode:
      return {0, 255};
    case Kind::counter_clear:
    case Kind::latch_clear:
      return {INT64_MIN, INT64_MAX};  // ignored
    default:
      return {kInt32Min, kInt32Max};
  }
}

std::string value_text(const Command& command) {
  if (command.kind == Kind::counter_clear || command.kind == Kind::latch_clear) return "";
  return " = " + std::to_string(command.value);
}

std::string command_text(const Command& command) {
  std::string text = kind_name(command.kind);
  text += " " + std::to_string(command.channel) + value_text(command);
  return text;
}

constexpr std::size_t kMaxQueuedUpdates = 64;

// One turn's result on its way to the core's thread. The snapshot is shared, not copied, and the
// origin is set only when the turn was one of commands.
struct PendingUpdate {
  std::shared_ptr<const Snapshot> snapshot;
  std::vector<Change> changes;
  std::optional<Origin> origin;
};

struct SubscriberEntry {
  Families families;
  BoardCore::Subscriber callback;
  bool initial_sent = false;
};

}  // namespace

// The locks divide the work: `board` orders the turns and covers the library calls, `state` guards
// the snapshots, the queue, the subscribers and the thread's flags. A thread holding `state` must
// not ask for `board`, since turns take them the other way round.
struct BoardCore::Impl {
  // The counts in `id` must be final, as they size the points for good and `identity` only refers
  // to the caller's object. Publishing at once means that snapshot() has something to return
  // before the first read.
  explicit Impl(const Identity& id, std::chrono::milliseconds poll_interval)
      : identity(id), interval(poll_interval) {
    working.inputs.resize(id.digital_inputs);
    working.outputs.resize(id.digital_outputs);
    working.counters.resize(id.digital_inputs);
    working.counting.resize(id.digital_inputs);
    working.latches.resize(id.digital_inputs);
    working.analog.resize(id.analog_inputs);
    published = std::make_shared<Snapshot>(working);
  }

  const Identity& identity;
  int handle = -1;
  std::mutex board;  // one turn at a time

  // The snapshot: `working` is changed under `state` during a turn; `published` is the copy
  // handed out, made again only when something changed.
  mutable std::mutex state;
  Snapshot working;
  std::shared_ptr<const Snapshot> published;
  std::vector<Change> pending_changes;  // since the last publish, during a turn

  std::condition_variable wake;
  std::deque<PendingUpdate> updates;
  std::map<std::uint64_t, SubscriberEntry> subscribers;
  std::uint64_t next_id = 1;
  // True while callbacks run without `state`; unsubscribe waits on `dispatched` for it to fall.
  bool dispatching = false;
  std::condition_variable dispatched;
  std::chrono::milliseconds interval;
  bool interval_changed = false;
  bool poll_wanted = false;  // a new family was subscribed: poll at once
  bool stop_thread = false;
  std::thread thread;
  // Atomic because check reads it before the turn is taken.
  std::atomic<bool> stopping{false};

  // ---- merging what a turn read (with `state` held) ----

  template <class T>
  void merge(Point<T>& point, Kind kind, unsigned channel, const T& value, const CallStatus& st,
             SystemClock::time_point now) {
    // The old point is kept for the comparison at the end. A counter read as 5 at t1 that then
    // fails becomes stale with 5 and t1; a second failure with the same status compares equal and
    // queues nothing, while a different status does. A point with no good value before goes to
    // failed and T{}.
    const Point<T> before = point;
    if (st.ok()) {
      point.value = value;
      point.validity = Validity{Validity::State::current, {}, now};
    } else if (before.validity.state == Validity::State::current ||
               before.validity.state == Validity::State::stale) {
      // The last good value stays, marked with when it was read.
      point.validity = Validity{Validity::State::stale, st, before.validity.since};
    } else {
      // Also taken from not_finite, whose stored 0.0 is no good value to keep.
      point.value = T{};
      point.validity = Validity{Validity::State::failed, st, {}};
    }
    if (!(point.value == before.value) || !(point.validity == before.validity))
      pending_changes.push_back({kind, channel});
  }

  // Prepares a reading for merge. Values that mean nothing are stored as 0.0: NaN never compares
  // equal to itself and would otherwise queue a change on each poll.
  void merge_analog(unsigned channel, const AnalogReading& reading, const CallStatus& st,
                    SystemClock::time_point now) {
    Point<AnalogReading>& point = working.analog[channel];
    if (st.ok() && !std::isfinite(reading.value)) {
      const Point<AnalogReading> before = point;
      point.value = AnalogReading{0.0F, reading.status, reading.range};
      point.validity = Validity{Validity::State::not_finite, {}, now};
      if (!(point.value == before.value) || !(point.validity == before.validity))
        pending_changes.push_back({Kind::analog_value, channel});
      return;
    }
    AnalogReading cleaned = reading;
    // The float is not used when the status is nonzero, so its movements must not be reported as
    // changes.
    if (cleaned.status != 0) cleaned.value = 0.0F;
    merge(point, Kind::analog_value, channel, cleaned, st, now);
  }

  // Publishes what the turn changed; queues an update when something did or a command ran.
  void publish(std::optional<Origin> origin) {
    // Needs `state` held, and `board` too, since `pending_changes` belongs to the turn. A read
    // that changed nothing ends here, and readers go on sharing the old snapshot. A command goes
    // on even without a change, so that subscribers learn of the write.
    if (pending_changes.empty() && !origin) return;
    if (!pending_changes.empty()) {
      // Sequence and time move only with a real change; a command without one is announced with
      // the snapshot already out.
      working.sequence = published->sequence + 1;
      working.taken = SystemClock::now();
      published = std::make_shared<Snapshot>(working);
    }
    if (!subscribers.empty()) {
      if (updates.size() < kMaxQueuedUpdates) {
        updates.push_back({published, std::move(pending_changes), std::move(origin)});
      } else {
        // The core's thread is behind (a subscriber is slow): the last update waiting takes this
        // one in, so what waits stays bounded and nothing is lost but the intermediate states.
        PendingUpdate& last = updates.back();
        // The newer snapshot already contains the older changes, so it replaces the waiting one,
        // while the lists of changes are joined without duplicates: {input 1} and {input 1, input
        // 2} give {input 1, input 2}.
        last.snapshot = published;
        for (const Change& change : pending_changes)
          if (std::find(last.changes.begin(), last.changes.end(), change) == last.changes.end())
            last.changes.push_back(change);
        if (origin) last.origin = std::move(origin);
      }
    }
    pending_changes.clear();
    wake.notify_all();
  }

  Families wanted() const {
    Families families;
    for (const auto& [id, entry] : subscribers) families = families | entry.families;
    return families;
  }

  // ---- reading (with `board` held) ----

  // What one poll of some families read: every call made first, then merged under `state`,
  // so that nobody waiting for the snapshot waits for the board.
  static constexpr unsigned kMaxChannels = 32;
  // Fixed arrays with a status per call, so that one failing channel does not taint its
  // neighbours. The digital words and the analog block have one status each, shared by their
  // channels.
  struct FamilyReadings {
    CallStatus digital;
    std::uint32_t inputs = 0;
    std::uint32_t outputs = 0;
    std::array<std::uint32_t, kMaxChannels> counters{};
    std::array<CallStatus, kMaxChannels> counter_status{};
    std::array<std::uint8_t, kMaxChannels> running{};
    std::array<CallStatus, kMaxChannels> running_status{};
    std::array<std::uint8_t, kMaxChannels> latches{};
    std::array<CallStatus, kMaxChannels> latch_status{};
    calls::AnalogBlock block;
    CallStatus block_status;
    std::array<std::uint8_t, QEVA_AI_BLOCK_SIZE> ranges{};
    std::array<CallStatus, QEVA_AI_BLOCK_SIZE> range_status{};
    std::uint8_t enabled = 0;
    CallStatus enabled_status;
  };

  // Needs `board` held and takes `state` itself once the calls are done. Families that are not
  // wanted keep their points as they were, and publishing is left to the caller.
  void read_families(Families families) {
    // The limits keep the indexes inside the arrays of FamilyReadings and the shifts below inside
    // a 32-bit word.
    const unsigned di = std::min(identity.digital_inputs, kMaxChannels);
    const unsigned dout = std::min(identity.digital_outputs, kMaxChannels);
    const unsigned ai = std::min<unsigned>(identity.analog_inputs, QEVA_AI_BLOCK_SIZE);
    const bool digital = families.has(Family::inputs) || families.has(Family::outputs);
    const bool analog = families.has(Family::analog) && ai > 0;
    FamilyReadings r;
    // One call serves inputs and outputs; if only one of the two families is wanted the other word
    // is not merged.
    if (digital) r.digital = calls::digital_values(handle, r.inputs, r.outputs);
    if (families.has(Family::counters))
      for (unsigned ch = 0; ch < di; ++ch) {
        r.counter_status[ch] = calls::counter(handle, ch, r.counters[ch]);
        r.running_status[ch] = calls::counting(handle, ch, r.running[ch]);
      }
    if (families.has(Family::latches))
      for (unsigned ch = 0; ch < di; ++ch)
        r.latch_status[ch] = calls::latch(handle, ch, r.latches[ch]);
    if (analog) {
      r.block_status = calls::analog_block(handle, ai, r.block);
      for (unsigned ch = 0; ch < ai; ++ch)
        r.range_status[ch] = calls::analog_range(handle, ch, r.ranges[ch]);
      r.enabled_status = calls::analog_enabled(handle, r.enabled);
    }

    const auto now = SystemClock::now();
    std::lock_guard lock(state);
    if (families.has(Family::inputs))
      for (unsigned ch = 0; ch < di; ++ch)
        merge(working.inputs[ch], Kind::input, ch, ((r.inputs >> ch) & 1U) != 0, r.digital, now);
    if (families.has(Family::outputs))
      for (unsigned ch = 0; ch < dout; ++ch)
        merge(working.outputs[ch], Kind::output, ch, ((r.outputs >> ch) & 1U) != 0, r.digital, now);
    if (families.has(Family::counters))
      for (unsigned ch = 0; ch < di; ++ch) {
        merge(working.counters[ch], Kind::counter, ch, r.counters[ch], r.counter_status[ch], now);
        merge(working.counting[ch], Kind::counting, ch, r.running[ch] != 0, r.running_status[ch],
              now);
      }
    if (families.has(Family::latches))
      for (unsigned ch = 0; ch < di; ++ch)
        merge(working.latches[ch], Kind::latch, ch, r.latches[ch] != 0, r.latch_status[ch], now);
    if (analog) {
      for (unsigned ch = 0; ch < ai; ++ch) {
        // A reading needs both calls. A failed block outranks the range status, and a failed range
        // makes the channel's point stale or failed even though its value arrived.
        const CallStatus& first = r.block_status.ok() ? r.range_status[ch] : r.block_status;
        merge_analog(ch, AnalogReading{r.block.values[ch], r.block.statuses[ch], r.ranges[ch]},
                     first, now);
      }
      merge(working.analog_enabled, Kind::analog_enable, 0, r.enabled, r.enabled_status, now);
    }
  }

  // One query; snapshot points are merged (with `state` taken here).
  CallStatus read_query(const Query& q) {
    // Cleared first, so that a query that fails leaves zeros and not the caller's old contents.
    // `values` needs room for `count`, and first + count must stay within the kind's channels,
    // because points and bits are indexed directly.
    std::fill_n(q.values, q.count, 0);
    const auto now = SystemClock::now();
    switch (q.kind) {
      case Kind::input:
      case Kind::output: {
        std::uint32_t in = 0;
        std::uint32_t out = 0;
        const CallStatus st = calls::digital_values(handle, in, out);
        const std::uint32_t word = q.kind == Kind::input ? in : out;
        std::lock_guard lock(state);
        auto& points = q.kind == Kind::input ? working.inputs : working.outputs;
        // The call returned the whole word, so all the points are merged, not only those asked
        // for.
        for (unsigned ch = 0; ch < points.size(); ++ch)
          merge(points[ch], q.kind, ch, ((word >> ch) & 1U) != 0, st, now);
        if (!st.ok()) return st;
        for (unsigned i = 0; i < q.count; ++i) q.values[i] = (word >> (q.first + i)) & 1U;
        return st;
      }
      case Kind::counter:
      case Kind::counting:
      case Kind::latch:
        for (unsigned i = 0; i < q.count; ++i) {
          const unsigned ch = q.first + i;
          CallStatus st;
          std::lock_guard lock(state);
          if (q.kind == Kind::counter) {
            std::uint32_t value = 0;
            st = calls::counter(handle, ch, value);
            merge(working.counters[ch], Kind::counter, ch, value, st, now);
            q.values[i] = st.ok() ? value : 0;
          } else {
            std::uint8_t flag = 0;
            st = q.kind == Kind::counting ? calls::counting(handle, ch, flag)
                                          : calls::latch(handle, ch, flag);
            auto& points = q.kind == Kind::counting ? working.counting : working.latches;
            merge(points[ch], q.kind, ch, flag != 0, st, now);
            q.values[i] = st.ok() ? flag : 0;
          }
          if (!st.ok()) {
            // The channels read so far are zeroed again, so the caller does not get a mix of good
            // and missing values; their points stay merged.
            std::fill_n(q.values, q.count, 0);
            return st;
          }
        }
        return {};
      case Kind::analog_value:
      case Kind::analog_status: {
        calls::AnalogBlock block;
        const unsigned ai = identity.analog_inputs;
        const CallStatus st = calls::analog_block(handle, ai, block);
        std::lock_guard lock(state);
        // The block brings no range, so the one already known is carried over; passing 0 could
        // look like a change.
        for (unsigned ch = 0; ch < ai && ch < QEVA_AI_BLOCK_SIZE; ++ch)
          merge_analog(
              ch,
              AnalogReading{block.values[ch], block.statuses[ch], working.analog[ch].value.range},
              st, now);
        if (!st.ok()) return st;
        for (unsigned i = 0; i < q.count; ++i) {
          const unsigned ch = q.first + i;
          // A reading that is not a number is no reading: 0.0 and a status of its own.
          const bool finite = std::isfinite(block.values[ch]);
          const float value = finite ? block.values[ch] : 0.0F;
          // The block's own status wins; kReadingNotFinite is used only when that status is 0 for
          // a value that is not finite.
          const std::uint8_t status =
              finite || block.statuses[ch] != 0 ? block.statuses[ch] : kReadingNotFinite;
          // The results are integers, so a float goes out as its bits: 1.0F is 1065353216.
          q.values[i] = q.kind == Kind::analog_value ? std::bit_cast<std::uint32_t>(value) : status;
        }
        return st;
      }
      case Kind::diagnostic: {
        std::array<std::uint8_t, QEVA_DIAGNOSTIC_SIZE> bytes{};
        // The call starts at byte 0, so bytes 2 and 3 take a count of 4; first + count must fit
        // QEVA_DIAGNOSTIC_SIZE.
        const CallStatus st = calls::diagnostic(handle, q.first + q.count, bytes.data());
        if (!st.ok()) return st;
        for (unsigned i = 0; i < q.count; ++i) q.values[i] = bytes[q.first + i];
        return st;
      }
      default:
        break;
    }
    // Every other kind reads one value per channel.
    for (unsigned i = 0; i < q.count; ++i) {
      const unsigned ch = q.first + i;
      const CallStatus st = read_one(q.kind, ch, q.values[i]);
      if (!st.ok()) {
        std::fill_n(q.values, q.count, 0);
        return st;
      }
    }
    return {};
  }

  // A setting (or a point kind read singly) of one channel; point kinds are merged.
  CallStatus read_one(Kind kind, unsigned ch, std::int64_t& value) {
    const auto now = SystemClock::now();
    CallStatus st = calls::get(handle, kind, ch, value);
    // The snapshot holds the range inside the analog reading, so it is swapped in while value and
    // status stay.
    if (kind == Kind::analog_range) {
      std::lock_guard lock(state);
      AnalogReading reading = working.analog[ch].value;
      reading.range = static_cast<std::uint8_t>(value);
      // Only the range changed: the reading's own validity is the block's.
      if (st.ok()) {
        if (!(reading == working.analog[ch].value)) {
          working.analog[ch].value = reading;
          pending_changes.push_back({Kind::analog_value, ch});
        }
      } else {
        // Without its range the whole reading is no longer current; merge goes by the failed
        // status here and ignores the reading passed.
        merge_analog(ch, reading, st, now);
      }
    } else if (kind == Kind::analog_enable) {
      std::lock_guard lock(state);
      merge(working.analog_enabled, Kind::analog_enable, 0, static_cast<std::uint8_t>(value), st,
            now);
    }
    return st;
  }

  // ---- writing (with `board` held) ----

  unsigned channels(Kind kind) const {
    // The number of valid channels per kind, counted from 0. Module-wide settings count as one
    // channel, so channel 0 is the only one accepted, and the analog ones have none without analog
    // inputs.
    const Identity& id = identity;
    switch (kind) {
      case Kind::input:
      case Kind::counter:
      case Kind::counting:
      case Kind::latch:
      case Kind::counter_clear:
      case Kind::latch_clear:
      case Kind::input_config:
      case Kind::filter_high_width:
      case Kind::filter_low_width:
        return id.digital_inputs;
      case Kind::output:
      case Kind::output_config:
      case Kind::pulse_high_width:
      case Kind::pulse_low_width:
      case Kind::pulse_high_to_low_delay:
      case Kind::pulse_low_to_high_delay:
      case Kind::pulse_continue:
      case Kind::pulse_count:
        return id.digital_outputs;
      case Kind::analog_value:
      case Kind::analog_status:
      case Kind::analog_range:
        return std::min<unsigned>(id.analog_inputs, QEVA_AI_BLOCK_SIZE);
      case Kind::analog_enable:
      case Kind::burnout_detect:
      case Kind::burnout_value:
      case Kind::integration_mode:
        return id.analog_inputs > 0 ? 1 : 0;
      case Kind::watchdog_timeout:
        return 1;
      case Kind::diagnostic:
        // Sixteen outputs give 15 channels; the test for zero keeps the unsigned subtraction from
        // wrapping.
        return id.digital_outputs > 0 ? id.digital_outputs - 1 : 0;
    }
    return 0;
  }

  // Makes no library call, and Outcome::applied here only means that nothing stands in the way.
  // The order decides which reason is given: a forbidden write to a channel that does not exist is
  // writes_off, not no_such_channel.
  Outcome check(const Command& c, const Origin& origin) const {
    if (stopping) return Outcome::stopping;
    if (!origin.writes.allows(area_of(c.kind))) return Outcome::writes_off;
    if (c.channel >= channels(c.kind)) return Outcome::no_such_channel;
    const Range r = range_of(c.kind);
    if (c.value < r.min || c.value > r.max) return Outcome::out_of_range;
    return Outcome::applied;
  }

  // Merges a written point's read-back value into the snapshot.
  void merge_written(Kind kind, unsigned ch, std::int64_t value, const CallStatus& st) {
    // Without this a written point would show its old value until the next read. The clear kinds
    // land on the counter or latch they cleared. Settings without a point fall to the default and
    // leave the snapshot alone.
    const auto now = SystemClock::now();
    std::lock_guard lock(state);
    switch (kind) {
      case Kind::output:
        merge(working.outputs[ch], Kind::output, ch, value != 0, st, now);
        break;
      case Kind::counting:
        merge(working.counting[ch], Kind::counting, ch, value != 0, st, now);
        break;
      case Kind::counter_clear:
        merge(working.counters[ch], Kind::counter, ch, static_cast<std::uint32_t>(value), st, now);
        break;
      case Kind::latch_clear:
        merge(working.latches[ch], Kind::latch, ch, value != 0, st, now);
        break;
      case Kind::analog_enable:
        merge(working.analog_enabled, Kind::analog_enable, 0, static_cast<std::uint8_t>(value), st,
              now);
        break;
      case Kind::analog_range:
        // A failed read-back leaves the reading as it is.
        if (st.ok() && working.analog[ch].value.range != value) {
          working.analog[ch].value.range = static_cast<std::uint8_t>(value);
          pending_changes.push_back({Kind::analog_value, ch});
        }
        break;
      default:
        break;
    }
  }

  // Applies commands [first, last) that the planner grouped (consecutive outputs; the fields
  // of one channel's group setting); fills read_back. Returns the failure.
  CallStatus apply_run(std::span<const Command> run, std::span<std::int64_t> read_back) {
    // Expects a run as run_length cuts it, not empty and all of one sort. A write is followed by a
    // read-back, and the failure of either is returned, so a failed status does not mean that
    // nothing was written.
    const Command& head = run.front();
    if (head.kind == Kind::output) {
      CallStatus st;
      if (run.size() == 1) {
        st = calls::set_output(handle, head.channel, head.value != 0);
      } else {
        // Several outputs of one batch: the whole word at once, so they change together.
        std::uint32_t in = 0;
        std::uint32_t word = 0;
        // Outputs outside the batch must keep their state, so the current word is the starting
        // point: 0101 with output 1 on and output 2 off becomes 0011. Holding `board` keeps other
        // turns from changing it in between, and if this read fails nothing is written.
        st = calls::digital_values(handle, in, word);
        if (st.ok()) {
          for (const Command& c : run) {
            const std::uint32_t bit = 1U << c.channel;
            word = c.value != 0 ? (word | bit) : (word & ~bit);
          }
          st = calls::set_outputs(handle, word);
        }
      }
      if (!st.ok()) return st;
      std::uint32_t in = 0;
      std::uint32_t out = 0;
      st = calls::digital_values(handle, in, out);
      for (std::size_t i = 0; i < run.size(); ++i) {
        read_back[i] = (out >> run[i].channel) & 1U;
        merge_written(Kind::output, run[i].channel, read_back[i], st);
      }
      return st;
    }
    if (calls::group_of(head.kind) != calls::Group::none) {
      CallStatus st = calls::set_group(handle, run);
      if (!st.ok()) return st;
      for (std::size_t i = 0; i < run.size(); ++i) {
        // Each field is read back on its own, one group call per command; these kinds have no
        // snapshot point to merge.
        st = calls::get(handle, run[i].kind, run[i].channel, read_back[i]);
        if (!st.ok()) return st;
      }
      return st;
    }
    CallStatus st = calls::set(handle, head.kind, head.channel, head.value);
    if (!st.ok()) return st;
    // The clear kinds cannot be read, so the counter or latch itself is read to show the effect.
    const Kind back = head.kind == Kind::counter_clear ? Kind::counter
                      : head.kind == Kind::latch_clear ? Kind::latch
                                                       : head.kind;
    st = calls::get(handle, back, head.channel, read_back[0]);
    merge_written(head.kind, head.channel, read_back[0], st);
    return st;
  }

  // How many commands from `i` form one run.
  static std::size_t run_length(std::span<const Command> commands, std::size_t i) {
    // For output 0, output 3, pulse_count 1, pulse_continue 1, pulse_count 2 the runs are 2, 2 and
    // 1 long: outputs join across channels, group fields only within one. Only neighbours join, so
    // the runs keep the order of the commands.
    const Command& head = commands[i];
    std::size_t n = 1;
    if (head.kind == Kind::output) {
      while (i + n < commands.size() && commands[i + n].kind == Kind::output) ++n;
    } else if (const calls::Group group = calls::group_of(head.kind); group != calls::Group::none) {
      while (i + n < commands.size() && calls::group_of(commands[i + n].kind) == group &&
             commands[i + n].channel == head.channel)
        ++n;
    }
    return n;
  }
};

// ---- BoardCore -----------------------------------------------------------------------------

BoardCore::BoardCore(std::chrono::milliseconds poll_interval) {
  // Cleared so that an open that fails without setting errno adds no leftover reason to the
  // message.
  errno = 0;
  const int handle = QevaIO_Open(nullptr);
  if (handle < 0) {
    const int error = errno;
    throw BoardError(std::string("cannot open /dev/kovrane") +
                     (error != 0 ? std::string(": ") + std::strerror(error) : std::string()));
  }
  char name[QEVA_MODULE_NAME_SIZE + 1] = {};
  char firmware[QEVA_FIRMWARE_VERSION_SIZE + 1] = {};
  const int name_status = GetModuleName(handle, name);
  // The model is judged by g_DevType and not by the name; name_status only picks the message.
  // Throwing from a constructor skips the destructor, so the handle is closed here by hand.
  if (g_DevType != DEV_TYPE_QEVA3120 && g_DevType != DEV_TYPE_QEVA3140 &&
      g_DevType != DEV_TYPE_QEVA3105) {
    QevaIO_Close(handle);
    throw BoardError(name_status == 0
                         ? "the board on /dev/kovrane is not a known model (it answered '" +
                               valid_utf8(name) + "')"
                         : "the board on /dev/kovrane did not tell its model");
  }
  GetFirmwareVer(handle, firmware);  // an unreadable version stays empty
  identity_.model_bytes = name;
  identity_.firmware_bytes = firmware;
  identity_.model = valid_utf8(identity_.model_bytes);
  identity_.firmware = valid_utf8(identity_.firmware_bytes);
  identity_.device_type = g_DevType;
  identity_.digital_inputs = g_DevDiTotal;
  identity_.digital_outputs = g_DevDoTotal;
  identity_.analog_inputs = g_DevAiTotal;
  identity_.library = QevaIO_GetLibraryVersion(nullptr, nullptr, nullptr);
  // Comes after identity_ is complete, since Impl takes its sizes from it.
  impl_ = std::make_unique<Impl>(identity_, poll_interval);
  impl_->handle = handle;
}

BoardCore::~BoardCore() {
  // The thread may be polling; it has to be gone before the handle is closed.
  stop();
  QevaIO_Close(impl_->handle);
}

std::shared_ptr<const Snapshot> BoardCore::snapshot() const {
  // Only the pointer is copied; a published snapshot is not changed again, so the caller may keep
  // it while newer ones come out.
  std::lock_guard lock(impl_->state);
  return impl_->published;
}

// One whole turn. When nothing changed the returned snapshot is the previous one, with its old
// sequence number, and no update is queued.
std::shared_ptr<const Snapshot> BoardCore::refresh(Families families) {
  std::lock_guard turn(impl_->board);
  impl_->read_families(families);
  std::lock_guard lock(impl_->state);
  impl_->publish(std::nullopt);
  return impl_->published;
}

CallStatus BoardCore::read(std::span<const Query> queries) {
  // One turn for all the queries, so no write comes between them.
  std::lock_guard turn(impl_->board);
  CallStatus first;
  for (const Query& q : queries) {
    const CallStatus st = impl_->read_query(q);
    if (first.ok() && !st.ok()) first = st;
    // Later queries are not run and their values stay untouched.
    if (!first.ok()) break;
  }
  // Done after a failure too, since that may have turned points stale.
  std::lock_guard lock(impl_->state);
  impl_->publish(std::nullopt);
  return first;
}

CommandResult BoardCore::apply(const Command& command, const Origin& origin) {
  const BatchResult batch = apply(std::span<const Command>(&command, 1), origin);
  return CommandResult{batch.outcome, batch.failure,
                       batch.read_back.empty() ? 0 : batch.read_back.front()};
}

// Checks before taking the turn, then performs all the runs in one. Runs done before a failing one
// stay applied and are published, and `index` names the first command of the failing run, not
// necessarily the one at fault within it. An empty batch makes no library call but still announces
// its origin.
BatchResult BoardCore::apply(std::span<const Command> commands, const Origin& origin) {
  BatchResult result;
  Impl& impl = *impl_;
  // Everything is checked before the first call, so a refused batch changes nothing.
  for (std::size_t i = 0; i < commands.size(); ++i) {
    const Outcome outcome = impl.check(commands[i], origin);
    if (outcome != Outcome::applied) {
      result.outcome = outcome;
      result.index = i;
      log::refusal("write refused: " + origin.text() + ": " + command_text(commands[i]) + ": " +
                   outcome_text(outcome));
      return result;
    }
  }
  result.read_back.assign(commands.size(), 0);
  {
    std::lock_guard turn(impl.board);
    // Stopping may have begun while this waited for its turn.
    if (impl.stopping) {
      result.outcome = Outcome::stopping;
      log::refusal("write refused: " + origin.text() + ": stopping");
      result.read_back.clear();
      return result;
    }
    std::size_t i = 0;
    while (i < commands.size()) {
      const std::size_t n = Impl::run_length(commands, i);
      const CallStatus st = impl.apply_run(commands.subspan(i, n),
                                           std::span<std::int64_t>(result.read_back).subspan(i, n));
      if (!st.ok()) {
        result.outcome = Outcome::failed;
        result.index = i;
        result.failure = st;
        for (std::size_t k = i; k < i + n; ++k)
          log::warning("write by " + origin.text() + ": " + command_text(commands[k]) + ": " +
                       call_failure_text(st));
        break;
      }
      for (std::size_t k = i; k < i + n; ++k)
        log::info("write by " + origin.text() + ": " + command_text(commands[k]) + ", reads back " +
                  std::to_string(result.read_back[k]));
      i += n;
    }
    std::lock_guard lock(impl.state);
    impl.publish(origin);
  }
  // A partial list could be mistaken for success, so a failure returns none; the log has the
  // values of the runs that worked.
  if (!result.ok()) result.read_back.clear();
  return result;
}

void BoardCore::refused(const Origin& origin, std::string_view reason) {
  log::refusal("refused: " + origin.text() + ": " + std::string(reason));
}

void BoardCore::begin_stopping() {
  // Taking the turn makes sure no write is half-way once this returns.
  impl_->stopping = true;
  // The flag goes up first: a write that gets its turn after this one sees it and backs out, and
  // one under way is waited for.
  std::lock_guard turn(impl_->board);
}

bool BoardCore::stopping() const { return impl_->stopping; }

// ---- subscriptions and the core's thread ----------------------------------------------------

Subscription BoardCore::subscribe(Families families, Subscriber subscriber) {
  // The first callback comes from the core's thread, not from here. An early poll is asked for
  // only when the union of families grows: a second subscriber to inputs alone adds none.
  std::lock_guard lock(impl_->state);
  const std::uint64_t id = impl_->next_id++;
  const Families before = impl_->wanted();
  impl_->subscribers.emplace(id, SubscriberEntry{families, std::move(subscriber), false});
  if (!((before | families) == before)) impl_->poll_wanted = true;
  impl_->wake.notify_all();
  return {this, id};
}

// The caller must not hold a lock that the callback also takes, as the wait below would then never
// end.
void BoardCore::unsubscribe(std::uint64_t id) {
  std::unique_lock lock(impl_->state);
  impl_->subscribers.erase(id);
  // Once this returns the subscriber is not called again: wait out a round of calls in flight,
  // unless this is that round (a subscriber unsubscribing itself).
  if (std::this_thread::get_id() != impl_->thread.get_id())
    impl_->dispatched.wait(lock, [this] { return !impl_->dispatching; });
}

// Does nothing while a thread exists; once stop() has joined it, this can start another. The new
// thread first waits for `state`, held here, so `impl_->thread` is assigned before any callback
// runs.
void BoardCore::start() {
  std::lock_guard guard(impl_->state);
  if (impl_->thread.joinable()) return;
  impl_->stop_thread = false;
  impl_->thread = std::thread([this] {
    Impl& impl = *impl_;
    std::unique_lock lock(impl.state);
    auto next_poll = SteadyClock::now() + impl.interval;
    while (!impl.stop_thread) {
      // Initial updates first, then what commands and reads changed, then the poll.
      std::vector<std::pair<BoardCore::Subscriber, Update>> calls;
      // A round with initial updates takes nothing from the queue, so by the time a queued update
      // is handed out each subscriber has been given its first snapshot.
      for (auto& [id, entry] : impl.subscribers)
        if (!entry.initial_sent) {
          entry.initial_sent = true;
          Update update;
          update.snapshot = impl.published;
          update.initial = true;
          // The callback is copied, so an unsubscribe during the round does not destroy the
          // function being run.
          calls.emplace_back(entry.callback, std::move(update));
        }
      if (calls.empty() && !impl.updates.empty()) {
        PendingUpdate pending = std::move(impl.updates.front());
        impl.updates.pop_front();
        for (auto& [id, entry] : impl.subscribers) {
          Update update;
          update.snapshot = pending.snapshot;
          update.origin = pending.origin;
          for (const Change& c : pending.changes)
            if (const auto family = family_of(c.kind); family && entry.families.has(*family))
              update.changes.push_back(c);
          // Changes outside a subscriber's families are kept from it, but a write is announced to
          // every subscriber, even with an empty list of changes.
          if (!update.changes.empty() || update.origin)
            calls.emplace_back(entry.callback, std::move(update));
        }
      }
      if (!calls.empty()) {
        impl.dispatching = true;
        // Callbacks may call back into the core, which takes `state`; holding it here would
        // deadlock.
        lock.unlock();
        for (auto& [callback, update] : calls) callback(update);
        lock.lock();
        impl.dispatching = false;
        impl.dispatched.notify_all();
        continue;
      }
      const auto now = SteadyClock::now();
      if (impl.poll_wanted || now >= next_poll) {
        // An early poll leaves the regular due time where it was.
        const bool early = impl.poll_wanted && now < next_poll;
        impl.poll_wanted = false;
        const Families families = impl.wanted();
        if (!families.empty()) {
          // refresh takes `board` and then `state`, so `state` must be free here; what it guards
          // may have changed by the time it is locked again.
          lock.unlock();
          refresh(families);
          lock.lock();
        }
        if (!early) {
          // A steady period: the next poll is due an interval after this one was due.
          next_poll += impl.interval;
          // With an interval of 1000 ms, a poll due at 5000 and done at 5200 is followed by one at
          // 6000; one done only at 6300 is followed by one at 7300, so missed polls are skipped
          // and not caught up.
          if (next_poll <= SteadyClock::now()) next_poll = SteadyClock::now() + impl.interval;
        }
        continue;
      }
      if (impl.interval_changed) {
        impl.interval_changed = false;
        next_poll = now + impl.interval;
        continue;
      }
      // The predicate repeats each reason the loop has to act, so a notification sent while it was
      // busy is not lost and a false wake-up goes back to waiting. A new reason has to be added
      // here too. Reaching next_poll also ends the wait.
      impl.wake.wait_until(lock, next_poll, [&impl] {
        return impl.stop_thread || impl.poll_wanted || impl.interval_changed ||
               !impl.updates.empty() ||
               std::any_of(impl.subscribers.begin(), impl.subscribers.end(),
                           [](const auto& s) { return !s.second.initial_sent; });
      });
    }
  });
}

void BoardCore::set_poll_interval(std::chrono::milliseconds interval) {
  std::lock_guard lock(impl_->state);
  impl_->interval = interval;
  impl_->interval_changed = true;
  impl_->wake.notify_all();
}

// Can be called more than once. The thread finishes its present round of callbacks or its poll
// before it ends, and updates still queued are left there. From a callback this only sets the
// flag, as a thread cannot join itself.
void BoardCore::stop() {
  {
    std::lock_guard lock(impl_->state);
    impl_->stop_thread = true;
    impl_->wake.notify_all();
  }
  if (impl_->thread.joinable() && std::this_thread::get_id() != impl_->thread.get_id())
    impl_->thread.join();
}

// ---- Subscription --------------------------------------------------------------------------

Subscription::Subscription(Subscription&& other) noexcept
    : core_(std::exchange(other.core_, nullptr)), id_(std::exchange(other.id_, 0)) {}

// The old subscription ends before the new one is taken over; the test keeps a self-assignment
// from ending its own.
Subscription& Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    reset();
    core_ = std::exchange(other.core_, nullptr);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

Subscription::~Subscription() { reset(); }

// Does nothing when repeated or after a move, because a null core_ means there is nothing to end.
// The core has to outlive its subscriptions, as this calls into it.
void Subscription::reset() {
  if (core_ != nullptr) core_->unsubscribe(id_);
  core_ = nullptr;
}

}  // namespace qevad
