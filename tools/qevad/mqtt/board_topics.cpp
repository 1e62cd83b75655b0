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
  double widened = value;
  std::from_chars(text.data(), end, widened);
  return widened;
}

}  // namespace

std::string analog_payload(const AnalogReading& reading) {
  const qeva::analog::InputRange* range = qeva::analog::input_range(reading.range);
  const bool valid = reading.status == 0 && std::isfinite(reading.value);
  json payload = {{"value", valid ? json(shortest(reading.value)) : json(nullptr)},
                  {"unit", range != nullptr ? std::string(range->unit) : std::string()},
                  {"status", qeva::analog::reading_status_name(reading.status)}};
  return payload.dump();
}

BoardTopics::BoardTopics(const Identity& identity, const MqttConfig& config, std::string base)
    : identity_(identity),
      base_(std::move(base)),
      deadband_(config.analog_deadband),
      status_qos_(config.qos.status) {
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
  return first;
}

Message BoardTopics::answer(std::size_t point, std::string payload) {
  points_.at(point).payload = std::move(payload);
  return message(points_[point]);
}

void BoardTopics::digital(std::vector<Message>& out, std::size_t point, bool on) {
  const char* payload = on ? "1" : "0";
  if (points_[point].payload == payload) return;
  points_[point].payload = payload;
  out.push_back(message(points_[point]));
}

void BoardTopics::analog(std::vector<Message>& out, std::size_t point,
                         const AnalogReading& reading) {
  Point& last = points_[point];
  if (!last.payload.empty() && reading.status == last.status && reading.range == last.range) {
    // The same kind of reading: a valid one must have moved by the deadband (and moved at all).
    if (reading.status != 0) return;
    const double moved = std::fabs(static_cast<double>(reading.value) - last.value);
    if (reading.value == last.value || moved < deadband_) return;
  }
  last.value = reading.value;
  last.status = reading.status;
  last.range = reading.range;
  last.payload = analog_payload(reading);
  out.push_back(message(last));
}

std::vector<Message> BoardTopics::changes(const Snapshot& snapshot) {
  std::vector<Message> out;
  if (!snapshot.all_current()) return out;
  const unsigned inputs = identity_.digital_inputs;
  for (unsigned n = 0; n < inputs && n < snapshot.inputs.size(); ++n)
    digital(out, di_ + n, snapshot.inputs[n].value);
  for (unsigned n = 0; n < identity_.digital_outputs && n < snapshot.outputs.size(); ++n)
    digital(out, do_ + n, snapshot.outputs[n].value);
  for (unsigned n = 0; n < inputs && n < snapshot.counters.size(); ++n) {
    std::string count = std::to_string(snapshot.counters[n].value);
    if (points_[counter_ + n].payload != count) out.push_back(answer(counter_ + n, count));
  }
  for (unsigned n = 0; n < inputs && n < snapshot.counting.size(); ++n)
    digital(out, counting_ + n, snapshot.counting[n].value);
  for (unsigned n = 0; n < inputs && n < snapshot.latches.size(); ++n)
    digital(out, alarm_ + n, snapshot.latches[n].value);
  for (unsigned n = 0; n < identity_.analog_inputs && n < snapshot.analog.size(); ++n)
    analog(out, ai_ + n, snapshot.analog[n].value);
  return out;
}

std::vector<Message> BoardTopics::everything() const {
  std::vector<Message> out{status(true), info()};
  for (const Point& point : points_)
    if (!point.payload.empty()) out.push_back(message(point));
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
  return {topic("info"), payload.dump(), status_qos_};
}

}  // namespace qevad::mqtt
