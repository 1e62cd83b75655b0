#include "board_document.hpp"

#include <array>
#include <cstdio>
#include <functional>

#include "analog_names.hpp"
#include "qevaapi.h"

namespace qevad::http {
namespace {

using nlohmann::json;

struct Source {
  const Identity& identity;
  const Snapshot& snapshot;
  const PanelFacts& panel;
};

struct Key {
  const char* name;
  const char* type;
  const char* meaning;
  std::function<json(const Source&)> value;
};

json bits(const std::vector<Point<bool>>& points) {
  json values = json::array();
  for (const Point<bool>& point : points) values.push_back(point.value);
  return values;
}

// No key changes with every reading (no time stamp), so a steady board sends no change events.
const std::vector<Key>& keys() {
  static const std::vector<Key> table = {
      {"model", "string", "the model the board names, e.g. `QEVA-3105`",
       [](const Source& s) { return json(s.identity.model); }},
      {"firmware", "string", "the board's firmware version text",
       [](const Source& s) { return json(s.identity.firmware); }},
      {"library", "string", "the version of the loaded libqevaapi",
       [](const Source&) { return json(QevaIO_GetLibraryVersion(nullptr, nullptr, nullptr)); }},
      {"writes", "boolean", "whether this panel takes write requests (`[http] writes`)",
       [](const Source& s) { return json(s.panel.writes); }},
      {"heartbeat_ms", "number",
       "the longest silence of the event stream; longer means the stream is lost",
       [](const Source& s) { return json(s.panel.heartbeat.count()); }},
      {"digital_inputs", "array of boolean", "per digital input: on",
       [](const Source& s) { return bits(s.snapshot.inputs); }},
      {"digital_outputs", "array of boolean", "per digital output: on",
       [](const Source& s) { return bits(s.snapshot.outputs); }},
      {"counters", "array of {`running`: boolean, `value`: number}",
       "per digital input: its counter's run flag and value",
       [](const Source& s) {
         json counters = json::array();
         for (std::size_t n = 0; n < s.snapshot.counters.size(); ++n)
           counters.push_back(
               {{"running", n < s.snapshot.counting.size() && s.snapshot.counting[n].value},
                {"value", s.snapshot.counters[n].value}});
         return counters;
       }},
      {"latches", "array of boolean", "per digital input: its alarm latch is set",
       [](const Source& s) { return bits(s.snapshot.latches); }},
      {"analog",
       "array of {`value`: number or null, `status`: number, `status_text`: string, `range`: "
       "number, `range_name`: string or null, `unit`: string or null, `decimals`: number or "
       "null}",
       "per analog input: the reading (null unless `status` is 0), the board's status code "
       "(0 valid, 1 channel disabled, 2 open input, 255 no reading), the input range code, its "
       "name, the reading's unit (`mV`, `V`, `mA`, `°C`) and the digits after the point that "
       "the range shows (the last three null for a code without a name); empty on boards "
       "without analog inputs",
       [](const Source& s) {
         json readings = json::array();
         for (const Point<AnalogReading>& point : s.snapshot.analog) {
           const AnalogReading& reading = point.value;
           const qeva::analog::InputRange* range = qeva::analog::input_range(reading.range);
           readings.push_back({{"value", reading.status == 0 ? json(reading.value) : json(nullptr)},
                               {"status", reading.status},
                               {"status_text", qeva::analog::reading_status_name(reading.status)},
                               {"range", reading.range},
                               {"range_name", range ? json(range->name) : json(nullptr)},
                               {"unit", range ? json(range->unit) : json(nullptr)},
                               {"decimals", range ? json(range->decimals) : json(nullptr)}});
         }
         return readings;
       }},
      {"error", "string or null",
       "the first library call that failed while the board was read, with its status; the "
       "values it would have read are 0",
       [](const Source& s) {
         const CallStatus failure = s.snapshot.first_failure();
         return failure.ok() ? json(nullptr) : json(failure_text(failure));
       }},
  };
  return table;
}

}  // namespace

std::string failure_text(const CallStatus& failure) { return call_failure_text(failure); }

json board_document(const Identity& identity, const Snapshot& snapshot, const PanelFacts& panel) {
  const Source source{identity, snapshot, panel};
  json document = json::object();
  for (const Key& key : keys()) document[key.name] = key.value(source);
  return document;
}

std::string board_document_keys() {
  std::string text = "| key | type | meaning |\n|---|---|---|\n";
  for (const Key& key : keys())
    text += std::string("| `") + key.name + "` | " + key.type + " | " + key.meaning + " |\n";
  return text;
}

}  // namespace qevad::http
