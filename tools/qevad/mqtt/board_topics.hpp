// The board as MQTT topics under BASE = PREFIX/DEVICE (docs/mqtt.md):
//
//   BASE/di/N  BASE/do/N  BASE/alarm/N  BASE/counter/N/counting   "0" or "1"
//   BASE/counter/N                                                  the count, decimal
//   BASE/ai/N        {"value":2.5,"unit":"V","status":"valid"}     (value null unless valid)
//   POINT/quality    whether POINT's value is current: "current", "stale" (its last read
//                    failed; the value is the last good one), "failed" (never read good),
//                    "unread", "not finite" (analog: the reading is not a number)
//   BASE/info        the model, firmware and channel totals (JSON)
//   BASE/status      "online", or "offline" (the last will)
//
// Channels count from 0, as in the library; a family the model lacks has no topics. The class
// keeps the payloads last published for every point, so a snapshot yields only what changed:
// any change of a digital value, count or latch, an analog reading once it has moved by the
// deadband (or changed status or unit), and any change of a quality. A value is published only
// while it is current; an analog payload that is not current has value null and the quality as
// its status.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "config.hpp"
#include "core/board_core.hpp"
#include "mqtt/message.hpp"

namespace qevad::mqtt {

class BoardTopics {
 public:
  BoardTopics(const Identity& identity, const MqttConfig& config, std::string base);

  const std::string& base() const { return base_; }
  std::string topic(std::string_view suffix) const { return base_ + "/" + std::string(suffix); }

  // The messages for the points whose payload or quality differs from the one last published,
  // in the order of the table above; they count as published from here on.
  std::vector<Message> changes(const Snapshot& snapshot);
  // Status and info, then every point as last published (none before the first snapshot).
  std::vector<Message> everything() const;

  Message status(bool online) const;
  Message info() const;

  // A value read back after a write: published as the answer, whether it changed or not.
  Message output(unsigned channel, bool on) { return answer(do_ + channel, on ? "1" : "0"); }
  Message counter(unsigned channel, std::uint32_t count) {
    return answer(counter_ + channel, std::to_string(count));
  }
  Message counting(unsigned channel, bool on) {
    return answer(counting_ + channel, on ? "1" : "0");
  }
  Message alarm(unsigned channel, bool on) { return answer(alarm_ + channel, on ? "1" : "0"); }
  // The same, from a command's read-back value.
  Message output_value(unsigned channel, std::int64_t v) { return output(channel, v != 0); }
  Message counter_value(unsigned channel, std::int64_t v) {
    return counter(channel, static_cast<std::uint32_t>(v));
  }
  Message counting_value(unsigned channel, std::int64_t v) { return counting(channel, v != 0); }
  Message alarm_value(unsigned channel, std::int64_t v) { return alarm(channel, v != 0); }

 private:
  struct Point {
    std::string topic;
    int qos = 0;
    std::string payload;  // as last published; empty: not yet
    std::string quality;  // as last published; empty: not yet
    // Analog points: the reading last published, to measure the deadband against.
    float value = 0.0F;
    std::uint8_t status = 255;
    std::uint8_t range = 0;
  };

  std::size_t add(std::string_view family, unsigned count, int qos, std::string_view suffix = "");
  Message message(const Point& point) const { return {point.topic, point.payload, point.qos}; }
  Message quality_message(const Point& point) const {
    return {point.topic + "/quality", point.quality, point.qos};
  }
  Message answer(std::size_t point, std::string payload);
  // The value when it is current and differs, then the quality when it differs.
  void point(std::vector<Message>& out, std::size_t index, const Validity& validity,
             std::string payload);
  void analog(std::vector<Message>& out, std::size_t index,
              const qevad::Point<AnalogReading>& point);

  Identity identity_;
  std::string base_;
  double deadband_;
  int status_qos_;
  std::vector<Point> points_;
  // Where each family starts in points_.
  std::size_t di_ = 0, do_ = 0, counter_ = 0, counting_ = 0, alarm_ = 0, ai_ = 0;
};

// The analog payload: {"value":2.5,"unit":"V","status":"valid"}; a reading that is not current
// has value null and its validity as the status ("stale", "not finite"...).
std::string analog_payload(const AnalogReading& reading,
                           Validity::State state = Validity::State::current);

}  // namespace qevad::mqtt
