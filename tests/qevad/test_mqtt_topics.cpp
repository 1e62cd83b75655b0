// The MQTT publisher's pieces without a broker: which topics a model has, which messages a
// snapshot brings (deadband included), the outbox bound and the commands of set topics.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "mqtt/board_topics.hpp"
#include "mqtt/commands.hpp"
#include "mqtt/outbox.hpp"
#include "snapshot_values.hpp"

namespace qevad::mqtt {
namespace {

// The model name hangs on the analog count alone: any analog input makes it the QEVA-3105, so
// 12/12/0 and 8/8/0 both come out as the QEVA-3140. The command table further down matches its
// "has 4" and "has 5" reasons against this name and these counts.
Identity identity(unsigned inputs, unsigned outputs, unsigned analog) {
  Identity id;
  id.model = analog != 0 ? "QEVA-3105" : "QEVA-3140";
  id.firmware = "1.0.0";
  id.digital_inputs = inputs;
  id.digital_outputs = outputs;
  id.analog_inputs = analog;
  return id;
}

// A board at rest: each list is sized from the identity, so a model without analog inputs gets an
// empty analog list. Tests change single fields of the result and expect messages for just those
// fields.
Snapshot snapshot(const Identity& id) {
  Snapshot s;
  s.inputs = test::bits(0, id.digital_inputs);
  s.outputs = test::bits(0, id.digital_outputs);
  s.counters = test::current(std::vector<std::uint32_t>(id.digital_inputs, 0));
  s.counting = test::bits(0, id.digital_inputs);
  s.latches = test::bits(0, id.digital_inputs);
  s.analog = test::current(std::vector<AnalogReading>(id.analog_inputs, AnalogReading{0.0F, 0, 8}));
  // A single value and not a per-channel list, so its validity is set by hand here.
  s.analog_enabled.validity.state = Validity::State::current;
  return s;
}

// Order and duplicates are kept, so a caller can tell from the size of a set whether a topic came
// twice.
std::vector<std::string> topics_of(const std::vector<Message>& messages) {
  std::vector<std::string> topics;
  for (const Message& m : messages) topics.push_back(m.topic);
  return topics;
}

// Four families count per input (di, alarm, counter, counting), one per output and one per analog
// input, and each point has a value and a quality topic. For 5/4/8 that is 2 * (20 + 4 + 8) = 64
// messages, for 12/12/0 it is 120.
TEST(MqttTopics, EveryPointOfTheModelAndNothingElse) {
  const struct { unsigned inputs, outputs, analog; } models[] = {{12, 12, 0}, {8, 8, 0}, {5, 4, 8}};
  for (const auto& model : models) {
    const Identity id = identity(model.inputs, model.outputs, model.analog);
    MqttConfig config;
    BoardTopics topics(id, config, "qeva/m");
    EXPECT_EQ(topics.everything().size(), 2U) << "before the first snapshot: status and info";
    // Nothing has been published yet, so the first snapshot brings every point although all its
    // values are zero or false.
    const auto first = topics.changes(snapshot(id));
    // Every point's value and its quality.
    EXPECT_EQ(first.size(), 2 * (4 * model.inputs + model.outputs + model.analog));
    const auto names = topics_of(first);
    // The total alone could hide one topic sent twice and another missing; a set of the same size
    // rules that out.
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), first.size());
    const auto has = [&](const std::string& topic) {
      return std::find(names.begin(), names.end(), topic) != names.end();
    };
    const std::string last_input = std::to_string(model.inputs - 1);
    EXPECT_TRUE(has("qeva/m/di/" + last_input) && has("qeva/m/alarm/" + last_input) &&
                has("qeva/m/counter/" + last_input + "/counting"));
    // Channels count from 0, so the number of inputs is itself one past the last channel.
    EXPECT_FALSE(has("qeva/m/di/" + std::to_string(model.inputs)));
    EXPECT_EQ(has("qeva/m/ai/0"), model.analog != 0);
    EXPECT_TRUE(has("qeva/m/counter/" + last_input + "/counting/quality"));
    EXPECT_TRUE(topics.changes(snapshot(id)).empty()) << "the same board again";
    // Once a snapshot has been seen, everything() repeats all points plus status and info: 64 + 2
    // = 66 for the 5/4/8 model.
    EXPECT_EQ(topics.everything().size(), first.size() + 2);
  }
}

TEST(MqttTopics, ChangesCarryTheNewValueOnce) {
  const Identity id = identity(5, 4, 8);
  MqttConfig config;
  config.qos.digital = 1;
  config.qos.counters = 2;
  BoardTopics topics(id, config, "p/d");
  Snapshot s = snapshot(id);
  // Sets the baseline, so the result is dropped. Without this call the next one would bring all 64
  // messages instead of the five that changed.
  topics.changes(s);
  // Bits 1 and 4 are set, which gives di/1 and di/4 in the expected list.
  s.inputs = test::bits(0b10010, id.digital_inputs);
  s.outputs = test::bits(0b0001, id.digital_outputs);
  // The largest 32-bit count: the payload has to be the full unsigned decimal, with no sign and no
  // rounding.
  s.counters[3].value = 4294967295U;
  s.latches[0].value = true;
  const std::vector<Message> expected = {
      {"p/d/di/1", "1", 1},    {"p/d/di/4", "1", 1},
      {"p/d/do/0", "1", 1},    {"p/d/counter/3", "4294967295", 2},
      {"p/d/alarm/0", "1", 0},
  };
  // Vectors compare in order too: inputs, outputs, counters, alarms. No quality message appears,
  // since every point was current before and still is.
  EXPECT_EQ(topics.changes(s), expected);
  EXPECT_TRUE(topics.changes(s).empty());

  // A read that failed part-way holds zeros where it failed: not a change of the value, but of
  // its quality; a counter whose read failed keeps its last value, marked stale.
  Snapshot failed = s;
  failed.inputs[1] = test::failed<bool>("DIO_GetValues", -1);
  failed.counters[3].validity.state = Validity::State::stale;
  // Differs from the published 4294967295 on purpose: a publisher that compared values without
  // looking at the quality would send "12" here.
  failed.counters[3].value = 12;
  EXPECT_EQ(topics.changes(failed), (std::vector<Message>{{"p/d/di/1/quality", "failed", 1},
                                                          {"p/d/counter/3/quality", "stale", 2}}));
  EXPECT_TRUE(topics.changes(failed).empty());
  // The values in s are the ones last published, so recovery brings the two quality messages and
  // no value again.
  EXPECT_EQ(topics.changes(s), (std::vector<Message>{{"p/d/di/1/quality", "current", 1},
                                                     {"p/d/counter/3/quality", "current", 2}}));

  // A write's read-back is published as the answer and is not a change afterwards.
  EXPECT_EQ(topics.output(2, true), (Message{"p/d/do/2", "1", 1}));
  s.outputs = test::bits(0b0101, id.digital_outputs);
  EXPECT_TRUE(topics.changes(s).empty());
  EXPECT_EQ(topics.status(false), (Message{"p/d/status", "offline", 1}));
}

// The bytes 0xFF and 0xFE never occur in UTF-8. Each one becomes U+FFFD, the bytes EF BF BD, so
// the expected text holds that sequence twice.
TEST(MqttTopics, ABoardTextThatIsNotUtf8NeverStopsTheInfo) {
  Identity id = identity(5, 4, 8);
  id.firmware = "1.0\xff\xfe";  // outside input: the core cleans it, this must not rely on it
  BoardTopics topics(id, MqttConfig{}, "b");
  const Message info = topics.info();
  EXPECT_NE(info.payload.find("\"firmware\":\"1.0\xef\xbf\xbd\xef\xbf\xbd\""), std::string::npos)
      << info.payload;
}

// The distance is taken from the value last published, not from the last one read, so a slow drift
// adds up until it is sent. A change of status or unit is sent whatever the distance: -0.4 goes
// out again when the input is no longer open, and once more when range 7 turns V into mA.
TEST(MqttTopics, AnalogReadingsOnlyBeyondTheDeadband) {
  const Identity id = identity(5, 4, 8);
  MqttConfig config;
  config.analog_deadband = 0.5;
  BoardTopics topics(id, config, "b");
  Snapshot s = snapshot(id);
  topics.changes(s);  // every channel 0 V, valid, range 8 (-10 V to +10 V)
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const struct {
    AnalogReading reading;
    const char* payload;  // nullptr: nothing published
  } steps[] = {
      {{0.3F, 0, 8}, nullptr},  // 0.3 from the published 0
      {{0.6F, 0, 8}, R"({"status":"valid","unit":"V","value":0.6})"},
      {{0.9F, 0, 8}, nullptr},  // 0.3 from 0.6
      {{0.1F, 0, 8}, R"({"status":"valid","unit":"V","value":0.1})"},
      {{-0.4F, 0, 8}, R"({"status":"valid","unit":"V","value":-0.4})"},
      {{-0.4F, 2, 8}, R"({"status":"open input","unit":"V","value":null})"},
      {{-9.0F, 2, 8}, nullptr},  // still open: the value means nothing
      {{-0.4F, 0, 8}, R"({"status":"valid","unit":"V","value":-0.4})"},
      {{-0.4F, 0, 7}, R"({"status":"valid","unit":"mA","value":-0.4})"},
      {{2.3F, 0, 7}, R"({"status":"valid","unit":"mA","value":2.3})"},
      {{nan, 0, 7}, R"({"status":"not finite","unit":"mA","value":null})"},
      {{nan, 0, 7}, nullptr},  // a NaN again is the same payload: not published twice
      {{1.0F, 255, 200}, R"({"status":"no reading","unit":"","value":null})"},
  };
  // The rows build on each other through the one BoardTopics, so moving or removing a row changes
  // what the later ones must give. The steps 0.6 to 0.1 and 0.1 to -0.4 are 0.5 on paper but a
  // hair more between the stored floats (about 0.50000002 for the first), so they do not settle an
  // exact tie.
  for (const auto& step : steps) {
    s.analog[5].value = step.reading;
    const auto messages = topics.changes(s);
    if (step.payload == nullptr) {
      EXPECT_TRUE(messages.empty()) << step.reading.value;
    } else {
      // Exactly one message: even "open input" or "no reading" is told in the payload, and the
      // quality topic stays quiet because the point itself is still current.
      ASSERT_EQ(messages.size(), 1U) << step.payload;
      EXPECT_EQ(messages[0], (Message{"b/ai/5", step.payload, 0}));
    }
  }
}

// The deadband is left at the config's default here. A move of a millionth is published, yet the
// same reading again is not, so a distance of 0 must not count as a change.
TEST(MqttTopics, ZeroDeadbandPublishesEveryMove) {
  const Identity id = identity(5, 4, 8);
  MqttConfig config;
  BoardTopics topics(id, config, "b");
  Snapshot s = snapshot(id);
  topics.changes(s);
  s.analog[0].value.value = 1e-6F;
  EXPECT_EQ(topics.changes(s).size(), 1U);
  EXPECT_TRUE(topics.changes(s).empty());
}

// Five pushes into room for three: "0" and "1" give way and "2", "3", "4" stay in order. The drop
// count is a running total: take() empties the box without resetting it, and messages taken are
// not counted as dropped.
TEST(MqttOutbox, KeepsTheNewestInOrderAndCountsTheRest) {
  Outbox outbox(3);
  for (int n = 0; n < 5; ++n) outbox.push({"t", std::to_string(n)});
  EXPECT_EQ(outbox.dropped(), 2U);
  const auto kept = outbox.take();
  ASSERT_EQ(kept.size(), 3U);
  EXPECT_EQ(kept[0].payload + kept[1].payload + kept[2].payload, "234");
  EXPECT_EQ(outbox.size(), 0U);
  EXPECT_EQ(outbox.dropped(), 2U);
}

TEST(MqttCommands, SetTopicsBecomeCommandsOrReasons) {
  using Kind = Command::Kind;
  const Identity id = identity(5, 4, 8);
  // The first switch allows outputs, the second counters and alarms; with none{} both are off.
  const MqttConfig::Writes all{true, true};
  const MqttConfig::Writes outputs_only{true, false};
  const MqttConfig::Writes none{};
  // Has to outlive the table, which keeps only the pointer from c_str(). The reason quotes the
  // first 32 characters and then "...", so a peer's long payload does not fill a line.
  const std::string long_payload(200, 'x');
  // A Command must match in full, while a string need only occur in the reason. Channel texts must
  // be plain decimal: a leading zero, a sign, a hex prefix and a number beyond 32 bits are refused
  // as unknown channels, not trimmed or wrapped. Payloads are exact as well, in case and spaces.
  const struct {
    const char* suffix;
    const char* payload;
    MqttConfig::Writes writes;
    std::variant<Command, std::string> expected;  // a command, or a part of the reason
  } rows[] = {
      {"do/3/set", "1", all, Command{Kind::set_output, 3, true}},
      {"do/0/set", "off", all, Command{Kind::set_output, 0, false}},
      {"counter/4/set", "start", all, Command{Kind::start_counter, 4, false}},
      {"counter/0/set", "stop", all, Command{Kind::stop_counter, 0, false}},
      {"counter/2/set", "clear", all, Command{Kind::clear_counter, 2, false}},
      {"alarm/1/set", "clear", all, Command{Kind::clear_latch, 1, false}},
      {"do/3/set", "1", none, std::string("writes to outputs are off")},
      {"alarm/1/set", "clear", outputs_only, std::string("writes to counters and alarms are off")},
      {"do/4/set", "1", all, std::string("no channel '4' (the QEVA-3105 has 4)")},
      {"counter/5/set", "clear", all, std::string("no channel '5' (the QEVA-3105 has 5)")},
      {"do/01/set", "1", all, std::string("no channel '01'")},
      {"do/-1/set", "1", all, std::string("no channel '-1'")},
      {"do/0x1/set", "1", all, std::string("no channel '0x1'")},
      {"do/99999999999/set", "1", all, std::string("no channel '99999999999'")},
      {"do/1/set", "2", all, std::string("payload '2' is not 1 or 0")},
      {"do/1/set", "", all, std::string("payload '' is not 1 or 0")},
      {"do/1/set", " 1", all, std::string("payload ' 1' is not")},
      {"counter/1/set", "Clear", all, std::string("is not start, stop or clear")},
      {"alarm/1/set", "stop", all, std::string("payload 'stop' is not clear")},
      {"ai/1/set", "1", all, std::string("no family 'ai' takes writes")},
      {"do/set", "1", all, std::string("not a set topic")},
      {"do/1/get", "1", all, std::string("not a set topic")},
      {"do/1/set", long_payload.c_str(), all, "'" + std::string(32, 'x') + "...'"},
  };
  for (const auto& row : rows) {
    const auto result = parse_command(row.suffix, row.payload, id, row.writes);
    if (const auto* command = std::get_if<Command>(&row.expected)) {
      // The std::get in the streamed text runs only when the assertion fails, so it does not throw
      // for a row that did give a command.
      ASSERT_TRUE(std::holds_alternative<Command>(result))
          << row.suffix << " " << row.payload << ": " << std::get<std::string>(result);
      EXPECT_EQ(std::get<Command>(result), *command) << row.suffix << " " << row.payload;
    } else {
      ASSERT_TRUE(std::holds_alternative<std::string>(result)) << row.suffix << " " << row.payload;
      EXPECT_NE(std::get<std::string>(result).find(std::get<std::string>(row.expected)),
                std::string::npos)
          << std::get<std::string>(result);
    }
  }
  // Each + stands for exactly one topic level, here family and channel. The filter therefore also
  // lets ai/1/set through, and parse_command has to refuse it.
  EXPECT_EQ(command_filter("qeva/line4"), "qeva/line4/+/+/set");
}

}  // namespace
}  // namespace qevad::mqtt
