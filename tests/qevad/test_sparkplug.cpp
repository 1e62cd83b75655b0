// Sparkplug B without a broker: the payload's bytes both ways, what a peer's payload may not
// be, the topic namespace and the [sparkplug] section. (The independent decoder of the tests
// in tests/sparkplug/ checks the bytes against Eclipse Tahu's.)
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <variant>
#include <vector>

#include "config.hpp"
#include "config/sparkplug.hpp"
#include "sparkplug/payload.hpp"
#include "sparkplug/topic_namespace.hpp"

namespace qevad::sparkplug {
namespace {

// Exercises the Sparkplug codec, the topic names and the configuration section as plain functions,
// with no broker. Payload tests encode and decode again, or feed in bytes written by hand;
// decoded() fails the test when decoding is refused and goes on with an empty payload, while
// refusal() returns the reason, or "(decoded)" if there was none. The configuration tests work
// alike: parsed() reads one section's keys and config_refusal() turns a ConfigError into its text.
// The last test goes through load_config(), since its rule spans two sections.
Payload decoded(const std::string& bytes, const DecodeLimits& limits = {}) {
  auto result = decode(bytes, limits);
  if (const auto* why = std::get_if<std::string>(&result)) ADD_FAILURE() << *why;
  return std::holds_alternative<Payload>(result) ? std::get<Payload>(result) : Payload{};
}

std::string refusal(const std::string& bytes, const DecodeLimits& limits = {}) {
  auto result = decode(bytes, limits);
  return std::holds_alternative<std::string>(result) ? std::get<std::string>(result) : "(decoded)";
}

TEST(SparkplugPayload, EveryValueKindRoundTrips) {
  Payload payload;
  payload.timestamp = 1767225600123;
  payload.seq = 255;
  // The integers are the largest of their types, so a value cut to fewer bits or read as signed
  // would not compare equal. The null row keeps its type while its value is empty.
  const struct {
    const char* name;
    DataType type;
    Value value;
  } metrics[] = {
      {"bool", DataType::boolean, true},
      {"u32", DataType::uint32, std::uint32_t{4294967295U}},
      {"u64", DataType::uint64, std::uint64_t{18446744073709551615ULL}},
      {"float", DataType::float32, 2.5F},
      {"double", DataType::float64, -1.0e300},
      {"text", DataType::string, std::string("Grüße")},
      {"null", DataType::float32, std::monostate{}},
  };
  for (const auto& m : metrics) {
    Metric metric;
    metric.name = m.name;
    // The size before the push is the metric's index, so the aliases run from 0 to 6 and the
    // alias-only metric below takes 7.
    metric.alias = payload.metrics.size();
    metric.timestamp = 1767225600000;
    metric.type = m.type;
    metric.value = m.value;
    payload.metrics.push_back(metric);
  }
  // Index 3 is "float". Quality is an int32 held in a std::uint32_t, and "gone" is a null property
  // that must come back as null instead of vanishing.
  payload.metrics[3].properties = {{"engUnit", DataType::string, std::string("V")},
                                   {"Quality", DataType::int32, std::uint32_t{192}},
                                   {"gone", DataType::string, std::monostate{}}};
  // By alias only, as in a data message: no name, no type.
  Metric by_alias;
  by_alias.alias = 7;
  // False is also the default of a protobuf bool. It has to be written all the same, or the metric
  // would come back without a value.
  by_alias.value = false;
  payload.metrics.push_back(by_alias);

  EXPECT_EQ(decoded(encode(payload)), payload);
}

TEST(SparkplugPayload, LongTextsAreCutAtACharacter) {
  Payload payload;
  Metric metric;
  metric.name = "text";
  // 254 ASCII bytes and a two-byte character: the character does not fit whole.
  metric.value = std::string(254, 'a') + "é";
  payload.metrics.push_back(metric);
  const Payload back = decoded(encode(payload));
  ASSERT_EQ(back.metrics.size(), 1U);
  // The text has 256 bytes, as é takes two in UTF-8. The result is 254 bytes and not 255, because
  // byte 255 would be the first half of the é and leave invalid UTF-8.
  EXPECT_EQ(std::get<std::string>(back.metrics[0].value), std::string(254, 'a'));
}

TEST(SparkplugPayload, AnEmptyPayloadHasNothing) {
  // A protobuf message with no field set is zero bytes long, so an empty input is a valid payload
  // and no error.
  EXPECT_EQ(decoded(""), Payload{});
  EXPECT_EQ(encode(Payload{}), "");
}

TEST(SparkplugPayload, ValuesQevadDoesNotTakeAreMarked) {
  // metric { name: "x", bytes_value: "\x01" } (field 16, length-delimited)
  const std::string bytes("\x12\x07\x0a\x01x\x82\x01\x01\x01", 9);
  const Payload payload = decoded(bytes);
  ASSERT_EQ(payload.metrics.size(), 1U);
  EXPECT_EQ(payload.metrics[0].name, "x");
  EXPECT_TRUE(payload.metrics[0].unsupported);
}

TEST(SparkplugPayload, BadPayloadsAreRefusedWithAReason) {
  Payload many;
  many.metrics.resize(3);
  Payload long_name;
  long_name.metrics.emplace_back().name = std::string(9, 'n');
  Payload properties;
  properties.metrics.emplace_back().properties = {{"a", DataType::boolean, true},
                                                  {"b", DataType::boolean, false}};
  // Each payload above goes one past its limit: 3 metrics for 2, a name of 9 bytes for 8, 2
  // properties for 1.
  const DecodeLimits small{.metrics = 2, .name_length = 8, .properties = 1};
  // The byte 0f is field 1 with wire type 7, which protobuf does not define. In the row of keys,
  // 12 05 opens the metric, 4a 03 its properties and 0a 01 61 the key "a", where the message ends.
  const struct {
    const char* name;
    std::string bytes;
    const char* reason;
  } cases[] = {
      {"cut inside a metric", encode(long_name).substr(0, 5), "not a Sparkplug B payload"},
      {"a field of wire type 7", std::string("\x0f", 1), "not a Sparkplug B payload"},
      {"more metrics than the limit", encode(many), "more than 2 metrics"},
      {"a name past the limit", encode(long_name), "a name longer than 8 bytes"},
      {"more properties than the limit", encode(properties), "more than 1 properties"},
      // metric { properties { keys: "a" } }: a key without a value
      {"keys without values", std::string("\x12\x05\x4a\x03\x0a\x01\x61", 7),
       "1 keys but 0 values"},
      // metric { string_value of 300 bytes }: more than a value's room
      {"a text value past its room",
       std::string("\x12\xb0\x02\x7a\xac\x02", 6) + std::string(300, 'a'),
       "not a Sparkplug B payload"},
  };
  for (const auto& c : cases)
    EXPECT_NE(refusal(c.bytes, small).find(c.reason), std::string::npos)
        << c.name << ": " << refusal(c.bytes, small);
}

TEST(SparkplugTopics, NodeAndDeviceTopics) {
  const TopicNamespace topics("plant", "plc7", "QEVA-3105-plc7");
  EXPECT_EQ(topics.topic(MessageType::nbirth), "spBv1.0/plant/NBIRTH/plc7");
  EXPECT_EQ(topics.topic(MessageType::ndeath), "spBv1.0/plant/NDEATH/plc7");
  EXPECT_EQ(topics.topic(MessageType::dbirth), "spBv1.0/plant/DBIRTH/plc7/QEVA-3105-plc7");
  EXPECT_EQ(topics.topic(MessageType::ddata), "spBv1.0/plant/DDATA/plc7/QEVA-3105-plc7");
  EXPECT_EQ(TopicNamespace::state_topic("scada"), "spBv1.0/STATE/scada");
  EXPECT_EQ(topics.command("spBv1.0/plant/NCMD/plc7"), MessageType::ncmd);
  EXPECT_EQ(topics.command("spBv1.0/plant/DCMD/plc7/QEVA-3105-plc7"), MessageType::dcmd);
  // In turn: a device command without its device, another device, another group, and a message
  // that is data and no command. Each must give no type, so that the node does not act on it.
  for (const char* other : {"spBv1.0/plant/DCMD/plc7", "spBv1.0/plant/DCMD/plc7/other",
                            "spBv1.0/other/NCMD/plc7", "spBv1.0/plant/NDATA/plc7"})
    EXPECT_FALSE(topics.command(other)) << other;
}

TEST(SparkplugTopics, DefaultIdsFromHostAndModel) {
  const TopicNamespace topics = TopicNamespace::configured(SparkplugConfig{}, "plc7", "QEVA/3105");
  EXPECT_EQ(topics.group(), "qeva");
  EXPECT_EQ(topics.node(), "plc7");
  // The default is the model, a hyphen and the host name. The slash in "QEVA/3105" becomes an
  // underscore, as it would otherwise add a level to the topic.
  EXPECT_EQ(topics.device(), "QEVA_3105-plc7");  // no level separator from a board's text
  SparkplugConfig set;
  set.edge_node_id = "node";
  // A configured id replaces the whole default: the device is "io", not "io-plc7".
  set.device_id = "io";
  const TopicNamespace configured = TopicNamespace::configured(set, "plc7", "QEVA-3105");
  EXPECT_EQ(configured.node(), "node");
  EXPECT_EQ(configured.device(), "io");
}

// ---- [sparkplug] ---------------------------------------------------------------------------

SparkplugConfig parsed(const std::string& text) {
  const toml::table table = toml::parse(text);
  static const std::string file = "qevad.toml";
  Section section(table, "sparkplug", file);
  SparkplugConfig config;
  parse_sparkplug(section, config);
  section.finish();
  return config;
}

// Only ConfigError is caught. A syntax error from toml::parse() would leave the function, so the
// texts must be well-formed TOML.
std::string config_refusal(const std::string& text) {
  try {
    parsed(text);
  } catch (const ConfigError& error) {
    return error.what();
  }
  return "(accepted)";
}

TEST(SparkplugConfig, KeysGiveTheirValues) {
  EXPECT_EQ(parsed(""), SparkplugConfig{});
  const SparkplugConfig c = parsed(R"(
enabled = true
plain_topics = false
group_id = "Plant 1"
edge_node_id = "plc7"
device_id = "io"
primary_host_id = "scada"
command_qos = 0
)");
  EXPECT_TRUE(c.enabled);
  EXPECT_FALSE(c.plain_topics);
  EXPECT_EQ(c.group_id, "Plant 1");
  EXPECT_EQ(c.edge_node_id, "plc7");
  EXPECT_EQ(c.device_id, "io");
  EXPECT_EQ(c.primary_host_id, "scada");
  EXPECT_EQ(c.command_qos, 0);
}

TEST(SparkplugConfig, BadValuesAreRefusedWithLineAndReason) {
  const struct {
    const char* text;
    const char* reason;
  } cases[] = {
      {"group_id = \"a/b\"",
       "qevad.toml:1:12: sparkplug.group_id: 'a/b' is not a Sparkplug id: it contains '/'"},
      {"group_id = \"\"", "is empty"},
      {"edge_node_id = \"n+\"", "contains '+'"},
      {"device_id = \"d#\"", "contains '#'"},
      {"primary_host_id = \"h\\u0007\"", "control character"},
      {"command_qos = 2", "qevad.toml:1:15"},
      {"group = \"x\"", "group"},  // an unknown key
  };
  for (const auto& c : cases)
    EXPECT_NE(config_refusal(c.text).find(c.reason), std::string::npos)
        << c.text << ": " << config_refusal(c.text);
}

TEST(SparkplugConfig, TheEdgeNodeNeedsTheMqttConnection) {
  const std::string path = ::testing::TempDir() + "qevad-sparkplug-" + std::to_string(getpid());
  const auto refusal = [&](const std::string& text) -> std::string {
    // The stream is a temporary, closed and flushed at the end of this statement, so load_config()
    // reads the complete text. Opening it again replaces the text of the previous call.
    std::ofstream(path) << text;
    try {
      load_config(path);
    } catch (const ConfigError& error) {
      return error.what();
    }
    return "(accepted)";
  };
  EXPECT_NE(refusal("[sparkplug]\nenabled = true\n").find("[mqtt] is not"), std::string::npos);
  // Turning on [mqtt] is enough to satisfy the rule; no other key is needed for the file to load.
  EXPECT_EQ(refusal("[mqtt]\nenabled = true\n[sparkplug]\nenabled = true\n"), "(accepted)");
  std::remove(path.c_str());
}

}  // namespace
}  // namespace qevad::sparkplug
