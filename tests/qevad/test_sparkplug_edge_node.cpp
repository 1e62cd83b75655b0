// The Sparkplug B edge node's logic without a broker: bdSeq and seq, births, data by alias
// (deadband, never twice, null with its quality), the device's death and rebirth, commands and
// what is ignored, the primary host's STATE.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "sparkplug/edge_node.hpp"

namespace qevad::sparkplug {
namespace {

// These tests call the edge node's methods directly and decode the payload bytes it hands back, so
// encoding, decoding and session logic are exercised together. Each call that takes an event
// returns a Reaction holding the messages to publish, the writes for the board and whether to
// disconnect. The order of calls matters: next_will() fixes the bdSeq, connected() sends the
// births with it, and update() then compares each snapshot with what was last published. Names
// appear in the births only, so the tests look up an alias there and use it to find metrics in
// later data. Most tests change one field of a healthy snapshot and pass it in again.
Identity qeva3105() {
  Identity id;
  id.model = "QEVA-3105";
  id.firmware = "2.1";
  id.library = "1.2.0";
  id.digital_inputs = 2;
  id.digital_outputs = 2;
  id.analog_inputs = 1;
  return id;
}

// Wraps a value as a point that was read successfully; tests that need a failed or stale point
// overwrite the state afterwards.
template <class T>
Point<T> current(T value) {
  Point<T> point;
  point.value = value;
  point.validity.state = Validity::State::current;
  return point;
}

// Builds a snapshot whose list sizes follow the identity and whose points are all current. A test
// can then spoil single points and know that nothing else differs from the birth.
Snapshot board(const Identity& id) {
  Snapshot s;
  s.taken = std::chrono::system_clock::now();
  s.inputs.assign(id.digital_inputs, current(false));
  s.outputs.assign(id.digital_outputs, current(false));
  s.counters.assign(id.digital_inputs, current(std::uint32_t{0}));
  s.counting.assign(id.digital_inputs, current(false));
  s.latches.assign(id.digital_inputs, current(false));
  // The birth test sees this reading as 1.5 with status "valid" and range "-10 V to +10 V".
  s.analog.assign(id.analog_inputs, current(AnalogReading{1.5F, 0, 8}));
  s.analog_enabled = current(std::uint8_t{1});
  return s;
}

// An empty primary host lets the births go out as soon as the node connects; a named one makes
// them wait for its STATE. With the deadband of 0.0, data tests need not consider how large a
// change is.
EdgeNode::Settings settings(std::string primary_host = "", double deadband = 0.0) {
  return {TopicNamespace("plant", "plc7", "io"), std::move(primary_host), 1, deadband, "1.2.0"};
}

// A payload that does not decode marks the test as failed but still returns an empty Payload, so
// the caller carries on and its later checks fail too instead of throwing from std::get.
Payload payload_of(const Publication& message) {
  auto result = decode(message.payload);
  EXPECT_TRUE(std::holds_alternative<Payload>(result)) << message.topic;
  return std::holds_alternative<Payload>(result) ? std::get<Payload>(result) : Payload{};
}

// Comparing the whole list checks the number, order and topics of the messages in one assertion.
std::vector<std::string> topics_of(const Reaction& reaction) {
  std::vector<std::string> out;
  for (const auto& m : reaction.publish) out.push_back(m.topic);
  return out;
}

// The result points into `payload`, so it is valid only while that payload lives. Passing a
// temporary works only if the pointer is used within the same full expression.
const Metric* named(const Payload& payload, const std::string& name) {
  for (const Metric& m : payload.metrics)
    if (m.name == name) return &m;
  return nullptr;
}

// The alias a birth gave `name`.
std::uint64_t alias_of(const Payload& birth, const std::string& name) {
  // A missing name fails the test and yields 0, as does a metric without an alias.
  const Metric* m = named(birth, name);
  EXPECT_NE(m, nullptr) << name;
  return m != nullptr ? m->alias.value_or(0) : 0;
}

// The alias is optional, and an empty one never equals a number, so metrics that carry only a name
// are passed over.
const Metric* aliased(const Payload& payload, std::uint64_t alias) {
  for (const Metric& m : payload.metrics)
    if (m.alias == alias) return &m;
  return nullptr;
}

// Encodes to wire bytes, so that received() has to decode a command just as it would one from the
// broker.
std::string command(std::vector<Metric> metrics) {
  Payload p;
  p.timestamp = 1;
  p.metrics = std::move(metrics);
  return encode(p);
}

// Type and value are set independently, which lets a test send a value under a type that the
// target metric does not have.
Metric write(const std::string& name, Value value, DataType type = DataType::boolean) {
  Metric m;
  m.name = name;
  m.type = type;
  m.value = std::move(value);
  return m;
}

// The test framework builds a new fixture for each test, so bdSeq, seq and the aliases start
// afresh. Members are initialised in declaration order: `id` must stay ahead of `snapshot` and
// `node`, which are both built from it.
class EdgeNodeTest : public ::testing::Test {
 protected:
  // Connected and born: the births are in `births`.
  void born() {
    // The will comes first because the NBIRTH repeats its bdSeq.
    will = node.next_will();
    births = node.connected(snapshot, {});
    // Guards the two indexed reads below. A failed ASSERT leaves only this function, not the test
    // that called it.
    ASSERT_EQ(births.publish.size(), 2U);
    nbirth = payload_of(births.publish[0]);
    dbirth = payload_of(births.publish[1]);
  }
  // Sends the metrics to the node's own device topic, together with the fixture's snapshot as it
  // stands at the time of the call.
  Reaction dcmd(std::vector<Metric> metrics, bool retained = false) {
    return node.received("spBv1.0/plant/DCMD/plc7/io", command(std::move(metrics)), retained,
                         snapshot, {});
  }

  Identity id = qeva3105();
  Snapshot snapshot = board(id);
  EdgeNode node{id, settings()};
  Publication will;
  Reaction births;
  Payload nbirth, dbirth;
};

TEST_F(EdgeNodeTest, WillAndBirthCarryTheSameBdSeqWhichWrapsAt255) {
  born();
  EXPECT_EQ(will.topic, "spBv1.0/plant/NDEATH/plc7");
  EXPECT_EQ(will.qos, 1);
  EXPECT_FALSE(will.retain);
  const Payload death = payload_of(will);
  ASSERT_EQ(death.metrics.size(), 1U);
  EXPECT_EQ(death.metrics[0].name, "bdSeq");
  EXPECT_EQ(death.metrics[0].value, Value(std::uint64_t{0}));
  EXPECT_FALSE(death.seq);  // an NDEATH has no seq
  ASSERT_NE(named(nbirth, "bdSeq"), nullptr);
  EXPECT_EQ(named(nbirth, "bdSeq")->value, Value(std::uint64_t{0}));

  // The will from born() had 0, so these calls give 1 to 255 and then 0 on the 256th.
  for (int n = 1; n <= 256; ++n) will = node.next_will();
  EXPECT_EQ(payload_of(will).metrics[0].value, Value(std::uint64_t{0}));  // 256 later: 0 again
  // Connecting takes over the number of the latest will, here 0, and the will after it moves on to
  // 1.
  node.connected(snapshot, {});
  EXPECT_EQ(node.bd_seq(), 0U);
  EXPECT_EQ(payload_of(node.next_will()).metrics[0].value, Value(std::uint64_t{1}));
}

TEST_F(EdgeNodeTest, BirthsNameEveryPointWithItsTypeAndAUniqueAlias) {
  born();
  EXPECT_EQ(topics_of(births), (std::vector<std::string>{"spBv1.0/plant/NBIRTH/plc7",
                                                         "spBv1.0/plant/DBIRTH/plc7/io"}));
  for (const auto& m : births.publish) EXPECT_EQ(m.qos, 0);
  EXPECT_EQ(nbirth.seq, 0U);
  EXPECT_EQ(dbirth.seq, 1U);
  ASSERT_NE(named(nbirth, "Node Control/Rebirth"), nullptr);
  EXPECT_EQ(named(nbirth, "Node Control/Rebirth")->value, Value(false));
  EXPECT_EQ(named(nbirth, "Properties/Firmware Version")->value, Value(std::string("2.1")));
  EXPECT_EQ(named(nbirth, "Properties/Library Version")->value, Value(std::string("1.2.0")));
  // 2 inputs, 2 outputs, 2 x (count, running), 2 latches, 1 x (value, status, range, enabled)
  EXPECT_EQ(dbirth.metrics.size(), 2U + 2U + 4U + 2U + 4U);
  // One set serves both births, because node and device metrics share a single alias space.
  std::set<std::uint64_t> aliases;
  for (const Payload* p : {&nbirth, &dbirth})
    for (const Metric& m : p->metrics) {
      EXPECT_FALSE(m.name.empty());
      EXPECT_NE(m.type, DataType::unknown) << m.name;
      EXPECT_TRUE(m.timestamp) << m.name;
      ASSERT_TRUE(m.alias) << m.name;
      // insert() reports false in `second` when the alias is already in the set.
      EXPECT_TRUE(aliases.insert(*m.alias).second) << m.name << " has a used alias";
    }
  EXPECT_EQ(named(dbirth, "Counters/1/Value")->type, DataType::uint32);
  // Value comparison includes the held type, so a std::uint32_t zero would not match here although
  // the metric's type is uint32.
  EXPECT_EQ(named(dbirth, "Counters/1/Value")->value, Value(std::uint64_t{0}));  // long_value
  const Metric* analog = named(dbirth, "Analog Inputs/0/Value");
  EXPECT_EQ(analog->value, Value(1.5F));
  // The exact list also shows that a current reading is born without a Quality property.
  EXPECT_EQ(analog->properties,
            (std::vector<Property>{{"engUnit", DataType::string, std::string("V")}}));
  EXPECT_EQ(named(dbirth, "Analog Inputs/0/Status")->value, Value(std::string("valid")));
  EXPECT_EQ(named(dbirth, "Analog Inputs/0/Range")->value, Value(std::string("-10 V to +10 V")));
}

TEST_F(EdgeNodeTest, DataByAliasOnlyWhatChangedAndNeverTwice) {
  born();
  // The births are the baseline, so an unchanged snapshot yields no message and uses up no seq:
  // the DDATA below still gets 2, after 0 and 1 for the births.
  EXPECT_TRUE(node.update(snapshot).publish.empty());
  snapshot.outputs[1].value = true;
  snapshot.counters[0].value = 7;
  const Reaction r = node.update(snapshot);
  ASSERT_EQ(topics_of(r), std::vector<std::string>{"spBv1.0/plant/DDATA/plc7/io"});
  const Payload data = payload_of(r.publish[0]);
  EXPECT_EQ(data.seq, 2U);
  ASSERT_EQ(data.metrics.size(), 2U);
  // Name and type were given in the DBIRTH; data identifies a metric by alias alone.
  for (const Metric& m : data.metrics) {
    EXPECT_TRUE(m.name.empty());
    EXPECT_EQ(m.type, DataType::unknown);
  }
  EXPECT_EQ(aliased(data, alias_of(dbirth, "Digital Outputs/1"))->value, Value(true));
  EXPECT_EQ(aliased(data, alias_of(dbirth, "Counters/0/Value"))->value, Value(std::uint64_t{7}));
  EXPECT_TRUE(node.update(snapshot).publish.empty());
}

TEST_F(EdgeNodeTest, AnalogDeadband) {
  // The deadband is set at construction, so this test needs its own node instead of the fixture's.
  EdgeNode banded(id, settings("", 0.5));
  banded.next_will();
  banded.connected(snapshot, {});
  // Each value is compared with the last published one, not the last read. From the birth's 1.5,
  // 1.9 is 0.4 away and held back, while 2.0 is exactly 0.5 away and goes out. From 2.0, 1.6 is
  // again 0.4 away, but 1.4 is 0.6 away and published, though it moved only 0.2 from the reading
  // before.
  const struct {
    float value;
    bool published;
  } steps[] = {{1.5F, false}, {1.9F, false}, {2.0F, true}, {1.6F, false}, {1.4F, true}};
  for (const auto& step : steps) {
    snapshot.analog[0].value.value = step.value;
    EXPECT_EQ(!banded.update(snapshot).publish.empty(), step.published) << step.value;
  }
}

TEST_F(EdgeNodeTest, PointsThatAreNotCurrentAreNullWithTheirQuality) {
  born();
  const auto value = alias_of(dbirth, "Analog Inputs/0/Value");
  const auto status = alias_of(dbirth, "Analog Inputs/0/Status");
  const auto counter = alias_of(dbirth, "Counters/1/Value");
  // A metric without a Quality property counts as 192, which is good.
  const auto quality = [](const Metric* m) {
    for (const Property& p : m->properties)
      if (p.key == "Quality") return static_cast<int>(std::get<std::uint32_t>(p.value));
    return 192;
  };
  // The counter's read failed once: stale (500); the reading is not a number: bad (0).
  snapshot.counters[1].validity.state = Validity::State::stale;
  snapshot.analog[0].validity.state = Validity::State::not_finite;
  // NaN is unequal even to itself, so a plain comparison would see a change on every update; the
  // second update below must stay silent.
  snapshot.analog[0].value.value = std::numeric_limits<float>::quiet_NaN();
  Payload data = payload_of(node.update(snapshot).publish.at(0));
  EXPECT_EQ(aliased(data, counter)->value, Value());
  EXPECT_EQ(quality(aliased(data, counter)), 500);
  EXPECT_EQ(aliased(data, value)->value, Value());
  EXPECT_EQ(quality(aliased(data, value)), 0);
  // The status stays a readable string that tells why the reading beside it is null.
  EXPECT_EQ(aliased(data, status)->value, Value(std::string("not finite")));
  EXPECT_TRUE(node.update(snapshot).publish.empty()) << "a NaN reading published twice";
  // Good again: the value, and Quality 192 once.
  snapshot.counters[1].validity.state = Validity::State::current;
  // The counter still holds the 0 it was born with, so its return to current is what gets it
  // published.
  data = payload_of(node.update(snapshot).publish.at(0));
  EXPECT_EQ(aliased(data, counter)->value, Value(std::uint64_t{0}));
  EXPECT_EQ(quality(aliased(data, counter)), 192);
}

TEST_F(EdgeNodeTest, TheDeviceDiesWhenNothingReadsAndIsBornAgain) {
  born();
  // Work on a copy, since the untouched snapshot is needed later to bring the device back.
  Snapshot dead = snapshot;
  for (auto* points : {&dead.inputs, &dead.outputs, &dead.counting, &dead.latches})
    for (auto& p : *points) p.validity.state = Validity::State::failed;
  // Stale counters among failed points do not keep the device alive: one DDEATH replaces a DDATA
  // full of nulls.
  for (auto& p : dead.counters) p.validity.state = Validity::State::stale;
  for (auto& p : dead.analog) p.validity.state = Validity::State::failed;
  dead.analog_enabled.validity.state = Validity::State::failed;
  Reaction r = node.update(dead);
  ASSERT_EQ(topics_of(r), std::vector<std::string>{"spBv1.0/plant/DDEATH/plc7/io"});
  EXPECT_EQ(payload_of(r.publish[0]).seq, 2U);
  EXPECT_TRUE(node.update(dead).publish.empty());
  // The first good snapshot brings a full DBIRTH. Its seq goes on to 3, since only the device was
  // reborn and the node's session never ended.
  r = node.update(snapshot);
  ASSERT_EQ(topics_of(r), std::vector<std::string>{"spBv1.0/plant/DBIRTH/plc7/io"});
  EXPECT_EQ(payload_of(r.publish[0]).metrics.size(), dbirth.metrics.size());
  EXPECT_EQ(payload_of(r.publish[0]).seq, 3U);
}

TEST_F(EdgeNodeTest, SeqCountsEveryMessageAndWraps) {
  born();
  // The births took 0 and 1. The message at n = 253 carries 255 and the next one 0, so 300 rounds
  // go well past the wrap.
  std::uint64_t expected = 2;
  for (int n = 0; n < 300; ++n) {
    snapshot.inputs[0].value = !snapshot.inputs[0].value;
    const Reaction r = node.update(snapshot);
    ASSERT_EQ(r.publish.size(), 1U);
    ASSERT_EQ(payload_of(r.publish[0]).seq, expected) << "message " << n;
    expected = (expected + 1) % 256;
  }
}

TEST_F(EdgeNodeTest, DeviceCommandsBecomeWritesAndTheRestIsIgnored) {
  born();
  const auto output_alias = alias_of(dbirth, "Digital Outputs/1");
  // Carries neither name nor type, so the node must find the output through the alias from the
  // birth.
  Metric by_alias;
  by_alias.alias = output_alias;
  by_alias.value = true;
  const Reaction r = dcmd({
      by_alias,                                                       // output 1 on
      write("Counters/0/Running", true),                              // start counter 0
      write("Counters/1/Value", std::uint64_t{0}, DataType::uint32),  // clear counter 1
      write("Latches/0", false),                                      // clear latch 0
      write("Digital Inputs/0", true),                                // read only
      write("Counters/1/Value", std::uint64_t{5}, DataType::uint32),  // only 0 clears
      write("Latches/1", true),                                       // cannot be set
      write("Digital Outputs/0", std::uint32_t{1}, DataType::int32),  // not a Boolean
      write("Analog Inputs/0/Value", 1.0F, DataType::float32),        // read only
      write("No Such Metric", true),
  });
  // Accepted metrics become writes in the order they were sent, and a refused one does not hold
  // back the others. A Command here reads as kind, index and value.
  ASSERT_EQ(r.writes.size(), 4U);
  EXPECT_EQ(r.writes[0].command, (Command{Kind::output, 1, 1}));
  EXPECT_EQ(r.writes[1].command, (Command{Kind::counting, 0, 1}));
  EXPECT_EQ(r.writes[2].command, (Command{Kind::counter_clear, 1, 0}));
  EXPECT_EQ(r.writes[3].command, (Command{Kind::latch_clear, 0, 0}));
  const std::vector<std::string> ignored = node.take_ignored();
  ASSERT_EQ(ignored.size(), 6U);
  EXPECT_EQ(ignored.front(), "DCMD metric \"Digital Inputs/0\": not writable with that value");
  EXPECT_EQ(ignored.back(), "DCMD metric \"No Such Metric\": no such device metric");
  // The command itself publishes nothing; the new value goes out once the write is answered.
  EXPECT_TRUE(r.publish.empty());

  // The answer: the value read back, even though the snapshot had it already.
  snapshot.outputs[1].value = true;
  const Reaction answer = node.answered({r.writes[0]}, snapshot);
  ASSERT_EQ(topics_of(answer), std::vector<std::string>{"spBv1.0/plant/DDATA/plc7/io"});
  const Payload data = payload_of(answer.publish[0]);
  ASSERT_EQ(data.metrics.size(), 1U);
  EXPECT_EQ(data.metrics[0].alias, output_alias);
  EXPECT_EQ(data.metrics[0].value, Value(true));
  // The answer counts as published, so the same value is not sent again as a change.
  EXPECT_TRUE(node.update(snapshot).publish.empty());
}

TEST_F(EdgeNodeTest, MessagesThatAreNotCommandsAreIgnored) {
  born();
  // A valid rebirth request, so that in the cases using it only the retained flag or the topic can
  // be the reason for ignoring it.
  const std::string rebirth = command({write("Node Control/Rebirth", true)});
  const struct {
    const char* name;
    const char* topic;
    std::string payload;
    bool retained;
  } cases[] = {
      {"retained", "spBv1.0/plant/NCMD/plc7", rebirth, true},
      {"not protobuf", "spBv1.0/plant/NCMD/plc7", "\xff\xff", false},
      {"rebirth false", "spBv1.0/plant/NCMD/plc7", command({write("Node Control/Rebirth", false)}),
       false},
      {"another node's", "spBv1.0/plant/NCMD/plc8", rebirth, false},
  };
  for (const auto& c : cases) {
    const Reaction r = node.received(c.topic, c.payload, c.retained, snapshot, {});
    EXPECT_TRUE(r.publish.empty() && r.writes.empty()) << c.name;
    // take_ignored() also empties the list, so each case counts only its own message.
    EXPECT_EQ(node.take_ignored().size(), 1U) << c.name;
  }
  EXPECT_TRUE(dcmd({write("Digital Outputs/0", true)}, true).writes.empty());
}

TEST_F(EdgeNodeTest, RebirthSendsBothBirthsAgainWithTheSameBdSeq) {
  born();
  snapshot.inputs[0].value = true;
  // Moves seq past the births, so the 0 below shows that the rebirth restarts it.
  node.update(snapshot);
  const Reaction r =
      node.received("spBv1.0/plant/NCMD/plc7", command({write("Node Control/Rebirth", true)}),
                    false, snapshot, {});
  ASSERT_EQ(topics_of(r), topics_of(births));
  const Payload again = payload_of(r.publish[0]);
  EXPECT_EQ(again.seq, 0U);
  // The connection and its registered will are unchanged, so the NBIRTH must keep matching that
  // will's bdSeq.
  EXPECT_EQ(named(again, "bdSeq")->value, named(nbirth, "bdSeq")->value);
  EXPECT_EQ(named(payload_of(r.publish[1]), "Digital Inputs/0")->value, Value(true));
}

TEST(EdgeNodePrimaryHost, BirthsWaitForItsStateAndItsOfflineEndsTheSession) {
  const Identity id = qeva3105();
  const Snapshot snapshot = board(id);
  EdgeNode node(id, settings("scada"));
  node.next_will();
  const auto subscriptions = node.subscriptions();
  EXPECT_NE(std::find(subscriptions.begin(), subscriptions.end(),
                      std::pair<std::string, int>{"spBv1.0/STATE/scada", 1}),
            subscriptions.end());
  EXPECT_TRUE(node.connected(snapshot, {}).publish.empty());
  // STATE is passed as retained and still obeyed, unlike a retained command.
  const auto state = [&](const std::string& payload) {
    return node.received("spBv1.0/STATE/scada", payload, true, snapshot, {});
  };
  // Unborn, the node takes no command: nothing reaches the board, each is counted.
  const auto commands = [&] {
    const Reaction output =
        node.received("spBv1.0/plant/DCMD/plc7/io", command({write("Digital Outputs/0", true)}),
                      false, snapshot, {});
    const Reaction rebirth =
        node.received("spBv1.0/plant/NCMD/plc7", command({write("Node Control/Rebirth", true)}),
                      false, snapshot, {});
    EXPECT_TRUE(output.writes.empty() && output.publish.empty());
    EXPECT_TRUE(rebirth.publish.empty());
    return node.take_ignored();
  };
  const std::vector<std::string> unborn(2,
                                        "the node is not born (its births wait for the "
                                        "primary host scada)");
  EXPECT_EQ(commands(), unborn);
  EXPECT_TRUE(state(R"({"online":false,"timestamp":10})").publish.empty());
  EXPECT_TRUE(state(R"({"online":true})").publish.empty());  // no timestamp: not a STATE
  EXPECT_EQ(node.take_ignored().size(), 1U);
  // Timestamp 20 is newer than the 10 seen before, so the node now sends NBIRTH and DBIRTH.
  EXPECT_EQ(state(R"({"online":true,"timestamp":20})").publish.size(), 2U);
  EXPECT_TRUE(node.born());
  // An older STATE is ignored; a newer offline one ends the session with our own NDEATH.
  EXPECT_FALSE(state(R"({"online":false,"timestamp":15})").disconnect);
  const Reaction offline = state(R"({"online":false,"timestamp":30})");
  // A broker drops the will on a normal disconnect, so the node has to publish the NDEATH itself
  // first.
  EXPECT_TRUE(offline.disconnect);
  ASSERT_EQ(offline.publish.size(), 1U);
  EXPECT_EQ(offline.publish[0].topic, "spBv1.0/plant/NDEATH/plc7");
  // Until the connection is gone: no more data, no command, no births on another "online".
  EXPECT_FALSE(node.born());
  // Clears what earlier messages left behind, so that the count below covers the two commands
  // alone.
  node.take_ignored();
  Snapshot changed = snapshot;
  changed.inputs[0].value = true;
  EXPECT_TRUE(node.update(changed).publish.empty());
  EXPECT_EQ(commands().size(), 2U);
  EXPECT_TRUE(state(R"({"online":true,"timestamp":40})").publish.empty());
  node.disconnected();
  node.next_will();
  // The "online" received before the connection ended does not carry over; the new session waits
  // for a STATE of its own.
  EXPECT_TRUE(node.connected(snapshot, {}).publish.empty());
}

}  // namespace
}  // namespace qevad::sparkplug
