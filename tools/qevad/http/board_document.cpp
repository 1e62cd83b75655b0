/*
 * Turns the core's identity and snapshot into JSON in two ways. board_document() runs through the
 * table in keys() and calls each row's function on a Source, which gives the whole document;
 * document_changes() goes past the table and calls the same entry helpers for the changed
 * channels, so that an entry has the same form in both. The table also yields the Markdown key
 * list. Snapshots are read by reference and without a lock, so the caller must keep them unchanged
 * during a call.
 */
#include "board_document.hpp"

#include <ctime>
#include <functional>

#include "analog_names.hpp"

namespace qevad::http {
namespace {

using nlohmann::json;

// Holds references only, so it must not outlive the call that made it.
struct Source {
  const Identity& identity;
  const Snapshot& snapshot;
  const PanelFacts& panel;
};

// "2027-01-02T22:30:00Z"
std::string utc_text(std::chrono::system_clock::time_point time) {
  // Whole seconds are enough here. gmtime_r fills the caller's own tm, so threads do not share a
  // buffer, and the 20 characters of the text fit well within 32.
  const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

// A point where it stands: its value only when it holds one that was read (null when failed,
// unread or not finite), its state, and why it is not current.
template <class T>
json point(const Point<T>& point, const std::function<json(const T&)>& value) {
  const Validity& validity = point.validity;
  const bool has_value =
      validity.state == Validity::State::current || validity.state == Validity::State::stale;
  json entry = {{"value", has_value ? value(point.value) : json(nullptr)},
                {"state", state_name(validity.state)}};
  // Independent of the state: the error is added whenever a failure is recorded, so a stale point
  // can carry its old value, the error and the time together.
  if (!validity.failure.ok()) entry["error"] = call_failure_text(validity.failure);
  if (validity.state == Validity::State::stale) entry["since"] = utc_text(validity.since);
  return entry;
}

json flag(const Point<bool>& p) {
  // The type has to be named, since a lambda does not let the compiler deduce T through
  // std::function.
  return point<bool>(p, [](const bool& on) { return json(on); });
}

// Values and run flags are two separate lists, so each half has its own bounds check: a channel
// that only one list has gets null for the other half.
json counter(const Source& s, std::size_t n) {
  const Snapshot& snapshot = s.snapshot;
  return {{"value", n < snapshot.counters.size()
                        ? point<std::uint32_t>(snapshot.counters[n],
                                               [](const std::uint32_t& v) { return json(v); })
                        : json(nullptr)},
          {"running", n < snapshot.counting.size() ? flag(snapshot.counting[n]) : json(nullptr)}};
}

// Validity and the board's status are separate matters: a point that was read without trouble but
// has status 2 keeps its current state, and only its value is null. Status and range come from
// p.value whatever the state is.
json analog(const Point<AnalogReading>& p) {
  const AnalogReading& reading = p.value;
  json entry = point<AnalogReading>(
      p, [](const AnalogReading& r) { return r.status == 0 ? json(r.value) : json(nullptr); });
  const qeva::analog::InputRange* range = qeva::analog::input_range(reading.range);
  entry["status"] = reading.status;
  entry["status_text"] = qeva::analog::reading_status_name(reading.status);
  entry["range"] = reading.range;
  const bool named = range != nullptr;
  entry["range_name"] = named ? json(range->name) : json(nullptr);
  entry["unit"] = named ? json(range->unit) : json(nullptr);
  entry["decimals"] = named ? json(range->decimals) : json(nullptr);
  return entry;
}

json flags(const std::vector<Point<bool>>& points) {
  // Made an array from the start because a default json is null: a board without such channels
  // must give [] and not null. The counter and analog rows do the same.
  json entries = json::array();
  for (const Point<bool>& p : points) entries.push_back(flag(p));
  return entries;
}

// One row of the document: name is the JSON key, value makes its content, and type and meaning
// serve the Markdown list. A key added to the table thus appears in both.
struct Key {
  const char* name;
  const char* type;
  const char* meaning;
  std::function<json(const Source&)> value;
};

// No key changes with every reading (no time stamp), so a steady board sends no change events.
const std::vector<Key>& keys() {
  // Built at the first call and constant from then on, so later calls can share it.
  static const std::vector<Key> table = {
      {"model", "string", "the model the board names, e.g. `QEVA-3105`",
       [](const Source& s) { return json(s.identity.model); }},
      {"firmware", "string",
       "the board's firmware version text (bytes that are not UTF-8 "
       "replaced by U+FFFD)",
       [](const Source& s) { return json(s.identity.firmware); }},
      {"library", "string", "the version of the loaded libqevaapi",
       [](const Source& s) { return json(s.identity.library); }},
      {"writes", "boolean", "whether this panel takes write requests (`[http] writes`)",
       [](const Source& s) { return json(s.panel.writes); }},
      {"confirm_outputs", "boolean",
       "whether the page asks before it switches an output (`[http] confirm_outputs`)",
       [](const Source& s) { return json(s.panel.confirm_outputs); }},
      {"heartbeat_ms", "number",
       "the longest silence of the event stream; longer means the stream is lost",
       [](const Source& s) { return json(s.panel.heartbeat.count()); }},
      {"valid", "boolean", "every point below is current: the board is not in error",
       [](const Source& s) { return json(s.snapshot.all_current()); }},
      {"error", "string or null",
       "while the board is in error (`valid` false): the first point's failed call and status, "
       "e.g. `CNT_GetValue failed: ERR_... (0x...)`; null otherwise",
       [](const Source& s) {
         const CallStatus failure = s.snapshot.first_failure();
         return failure.ok() ? json(nullptr) : json(call_failure_text(failure));
       }},
      {"digital_inputs", "array of point (boolean)", "per digital input: on",
       [](const Source& s) { return flags(s.snapshot.inputs); }},
      {"digital_outputs", "array of point (boolean)", "per digital output: on",
       [](const Source& s) { return flags(s.snapshot.outputs); }},
      {"counters", "array of {`value`: point (number), `running`: point (boolean)}",
       "per digital input: its counter's value and run flag",
       [](const Source& s) {
         json counters = json::array();
         // The list of values sets the length; counter() copes with a shorter list of run flags.
         for (std::size_t n = 0; n < s.snapshot.counters.size(); ++n)
           counters.push_back(counter(s, n));
         return counters;
       }},
      {"latches", "array of point (boolean)", "per digital input: its alarm latch is set",
       [](const Source& s) { return flags(s.snapshot.latches); }},
      {"analog",
       "array of point (number or null) with `status`: number, `status_text`: string, `range`: "
       "number, `range_name`: string or null, `unit`: string or null, `decimals`: number or null",
       "per analog input: the reading (null unless `status` is 0), the board's status code "
       "(0 valid, 1 channel disabled, 2 open input, 255 no reading), the input range code, its "
       "name, the reading's unit (`mV`, `V`, `mA`, `°C`) and the digits after the point that "
       "the range shows (the last three null for a code without a name); empty on boards "
       "without analog inputs",
       [](const Source& s) {
         json readings = json::array();
         for (const Point<AnalogReading>& reading : s.snapshot.analog)
           readings.push_back(analog(reading));
         return readings;
       }},
  };
  return table;
}

}  // namespace

json board_document(const Identity& identity, const Snapshot& snapshot, const PanelFacts& panel) {
  const Source source{identity, snapshot, panel};
  json document = json::object();
  // The json object sorts its keys by name, so the order of the table shows only in the Markdown
  // list.
  for (const Key& key : keys()) document[key.name] = key.value(source);
  return document;
}

json document_changes(const Snapshot& snapshot, std::span<const Change> changes) {
  static const Identity no_identity;
  static const PanelFacts no_facts;
  const Source source{no_identity, snapshot, no_facts};
  json result = json::object();
  // A change only says which channel to look at; the entry is made afresh from the snapshot. If
  // channel 3 has both a counter and a counting change, the second writes the same entry over the
  // first. Channels past the end of a list are skipped.
  for (const Change& change : changes) {
    const std::size_t n = change.channel;
    const auto put = [&](const char* key, json entry) {
      // Missing levels are created on the way, so "channels" is absent when no entry was put. The
      // channel number is an object key in text form: input 3 ends up under channels,
      // digital_inputs, "3".
      result["channels"][key][std::to_string(n)] = std::move(entry);
    };
    switch (change.kind) {
      case Kind::input:
        if (n < snapshot.inputs.size()) put("digital_inputs", flag(snapshot.inputs[n]));
        break;
      case Kind::output:
        if (n < snapshot.outputs.size()) put("digital_outputs", flag(snapshot.outputs[n]));
        break;
      case Kind::counter:
      case Kind::counting:
        if (n < snapshot.counters.size()) put("counters", counter(source, n));
        break;
      case Kind::latch:
        if (n < snapshot.latches.size()) put("latches", flag(snapshot.latches[n]));
        break;
      case Kind::analog_value:
        if (n < snapshot.analog.size()) put("analog", analog(snapshot.analog[n]));
        break;
      default:  // not in the document (the analog enable mask)
        break;
    }
  }
  // The feed drops these when they are what the document holds already.
  const CallStatus failure = snapshot.first_failure();
  // Both must be worked out just as the "valid" and "error" rows of the table do it, or an
  // unchanged state would look like a change.
  result["set"]["valid"] = snapshot.all_current();
  result["set"]["error"] = failure.ok() ? json(nullptr) : json(call_failure_text(failure));
  return result;
}

// The texts go into the rows as they stand, so a type or meaning must not contain a vertical bar
// or a line break, which would break the Markdown table.
std::string board_document_keys() {
  std::string text = "| key | type | meaning |\n|---|---|---|\n";
  for (const Key& key : keys())
    text += std::string("| `") + key.name + "` | " + key.type + " | " + key.meaning + " |\n";
  return text;
}

}  // namespace qevad::http
