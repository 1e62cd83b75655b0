/*
 * Turns board snapshots into the MQTT messages still worth sending. The constructor lays every
 * channel's point out in one vector, family after family, and keeps each family's first index.
 * changes() compares a snapshot with what the points hold and updates a point as it emits its
 * message; everything() replays the stored points. answer() stores a read-back value the same way,
 * so the next equal snapshot stays silent. Nothing here locks, so calls from several threads must
 * be serialised by the caller.
 */
#include "mqtt/board_topics.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <charconv>
#include <cmath>
#include <utility>

#include "analog_names.hpp"

namespace qevad::mqtt {

using nlohmann::json;

namespace {

// The float as the double its shortest text names: 2.3F is 2.3, not 2.299999952316284.
double shortest(float value) {
  std::array<char, 32> text{};
  const char* end = std::to_chars(text.data(), text.data() + text.size(), value).ptr;
  // from_chars() leaves its output alone on failure, so the plain widening is the fallback.
  double widened = value;
  std::from_chars(text.data(), end, widened);
  return widened;
}

}  // namespace

std::string analog_payload(const AnalogReading& reading, Validity::State state) {
  const qeva::analog::InputRange* range = qeva::analog::input_range(reading.range);
  const bool current = state == Validity::State::current;
  const bool valid = current && reading.status == 0 && std::isfinite(reading.value);
  // JSON has no NaN or infinity, so such a reading becomes null. For the status, a lapsed validity
  // outranks the board's own status code, which shows only while the reading is current.
  json payload = {{"value", valid ? json(shortest(reading.value)) : json(nullptr)},
                  {"unit", range != nullptr ? std::string(range->unit) : std::string()},
                  {"status", !current ? std::string(state_name(state))
                             : reading.status == 0 && !valid
                                 ? std::string(state_name(Validity::State::not_finite))
                                 : qeva::analog::reading_status_name(reading.status)}};
  return payload.dump(-1, ' ', false, json::error_handler_t::replace);
}

BoardTopics::BoardTopics(const Identity& identity, const MqttConfig& config, std::string base)
    : identity_(identity),
      base_(std::move(base)),
      deadband_(config.analog_deadband),
      status_qos_(config.qos.status) {
  // The order of these calls fixes the order everything() publishes in. With 5 inputs, 4 outputs
  // and 8 analog inputs the families start at 0, 5, 9, 14, 19 and 24.
  const unsigned inputs = identity.digital_inputs;
  di_ = add("di", inputs, config.qos.digital);
  do_ = add("do", identity.digital_outputs, config.qos.digital);
  counter_ = add("counter", inputs, config.qos.counters);
  counting_ = add("counter", inputs, config.qos.counters, "/counting");
  alarm_ = add("alarm", inputs, config.qos.alarms);
  ai_ = add("ai", identity.analog_inputs, config.qos.analog);
}

std::size_t BoardTopics::add(std::string_view family, unsigned count, int qos,
                             std::string_view suffix) {
  const std::size_t first = points_.size();
  for (unsigned channel = 0; channel < count; ++channel) {
    Point point;
    point.topic =
        base_ + "/" + std::string(family) + "/" + std::to_string(channel) + std::string(suffix);
    point.qos = qos;
    points_.push_back(std::move(point));
  }
  // With a count of 0 this is the next family's start, so an index is usable only below its
  // family's count.
  return first;
}

Message BoardTopics::answer(std::size_t point, std::string payload) {
  // at() checks against the whole vector, not the family: the caller must have checked the
  // channel.
  points_.at(point).payload = std::move(payload);
  return message(points_[point]);
}

void BoardTopics::point(std::vector<Message>& out, std::size_t index, const Validity& validity,
                        std::string payload) {
  Point& last = points_[index];
  // A point that goes stale keeps its last good payload, so if it recovers with the same value
  // only the quality is sent.
  if (validity.current() && last.payload != payload) {
    last.payload = std::move(payload);
    out.push_back(message(last));
  }
  const char* quality = state_name(validity.state);
  if (last.quality != quality) {
    last.quality = quality;
    out.push_back(quality_message(last));
  }
}

void BoardTopics::analog(std::vector<Message>& out, std::size_t index,
                         const qevad::Point<AnalogReading>& point) {
  Point& last = points_[index];
  const AnalogReading& reading = point.value;
  const Validity::State state = point.validity.state;
  const bool valid = state == Validity::State::current && reading.status == 0;
  // A valid reading of the same range must have moved by the deadband (and moved at all); any
  // other payload is published when its text differs, so a NaN is not published twice.
  if (valid && !last.payload.empty() && last.status == 0 && reading.range == last.range &&
      last.quality == state_name(state)) {
    // Measured from the last published value, so slow drift adds up: with a deadband of 0.1 and
    // 2.00 published, 2.06 is held back and 2.12 goes out.
    const double moved = std::fabs(static_cast<double>(reading.value) - last.value);
    // The equality test matters for a deadband of 0, where moved < deadband_ is never true. A NaN
    // fails both tests and goes on to the text comparison.
    if (reading.value == last.value || moved < deadband_) return;
  }
  std::string payload = analog_payload(reading, state);
  if (payload != last.payload) {
    last.value = reading.value;
    // 255 keeps the deadband test from running against a reading that was not valid, so the first
    // good one after it is published however little it moved.
    last.status = valid ? 0 : std::uint8_t{255};
    last.range = reading.range;
    last.payload = std::move(payload);
    out.push_back(message(last));
  }
  const char* quality = state_name(state);
  if (last.quality != quality) {
    last.quality = quality;
    out.push_back(quality_message(last));
  }
}

std::vector<Message> BoardTopics::changes(const Snapshot& snapshot) {
  std::vector<Message> out;
  const std::size_t inputs = identity_.digital_inputs;
  const auto digital = [&](std::size_t first, std::size_t count,
                           const std::vector<qevad::Point<bool>>& points) {
    // Bounded by both sizes, so a longer list cannot spill into the next family's points.
    for (std::size_t n = 0; n < count && n < points.size(); ++n)
      point(out, first + n, points[n].validity, points[n].value ? "1" : "0");
  };
  digital(di_, inputs, snapshot.inputs);
  digital(do_, identity_.digital_outputs, snapshot.outputs);
  for (std::size_t n = 0; n < inputs && n < snapshot.counters.size(); ++n)
    point(out, counter_ + n, snapshot.counters[n].validity,
          std::to_string(snapshot.counters[n].value));
  digital(counting_, inputs, snapshot.counting);
  digital(alarm_, inputs, snapshot.latches);
  for (std::size_t n = 0; n < identity_.analog_inputs && n < snapshot.analog.size(); ++n)
    analog(out, ai_ + n, snapshot.analog[n]);
  return out;
}

std::vector<Message> BoardTopics::everything() const {
  std::vector<Message> out{status(true), info()};
  for (const Point& point : points_) {
    // A point never read good has a quality but no payload, and only the quality is sent.
    if (!point.payload.empty()) out.push_back(message(point));
    if (!point.quality.empty()) out.push_back(quality_message(point));
  }
  return out;
}

Message BoardTopics::status(bool online) const {
  return {topic("status"), online ? "online" : "offline", status_qos_};
}

Message BoardTopics::info() const {
  const json payload = {{"model", identity_.model},
                        {"firmware", identity_.firmware},
                        {"digital_inputs", identity_.digital_inputs},
                        {"digital_outputs", identity_.digital_outputs},
                        {"counters", identity_.digital_inputs},
                        {"alarms", identity_.digital_inputs},
                        {"analog_inputs", identity_.analog_inputs}};
  // The board's texts are outside input: never let a byte that is not UTF-8 stop the encoding.
  return {topic("info"), payload.dump(-1, ' ', false, json::error_handler_t::replace), status_qos_};
}

}  // namespace qevad::mqtt
