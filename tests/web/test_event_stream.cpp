// The event stream as one client sees it: what each event carries and when it is sent.
#include <gtest/gtest.h>

#include <thread>

#include "event_stream.hpp"

namespace qevad::http {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The data of one event in the wire format, and its name.
std::pair<std::string, json> parse(const std::string& event) {
  // Skips the 7 characters of "event: " and reads up to the line end; the data prefix below is 6
  // long. Both lines must be present, and the data must fit on one line.
  const auto name_at = event.find("event: ") + 7;
  const auto name = event.substr(name_at, event.find('\n', name_at) - name_at);
  const auto data_at = event.find("data: ") + 6;
  return {name, json::parse(event.substr(data_at, event.find('\n', data_at) - data_at))};
}

// Only input 0 and analog channel 0 vary. The other channels stay constant, so any of them showing
// up in a change would be an error.
json board(bool input0, double analog0) {
  return {{"model", "QEVA-3105"},
          {"digital_inputs", {input0, false, true}},
          {"analog", {{{"value", analog0}, {"status", 0}}, {{"value", 1.0}, {"status", 0}}}}};
}

TEST(DocumentChanges, NamesOnlyWhatDiffers) {
  struct Case {
    const char* name;
    json before;
    json after;
    json expected;
  };
  // Arrays of equal length are compared by element and reported under the index as text. An analog
  // element is sent whole, so its status of 0 comes along though only the value moved. Scalars,
  // new keys and arrays whose length changed go under "set".
  const Case cases[] = {
      {"equal", board(false, 2.5), board(false, 2.5), json::object()},
      {"one input",
       board(false, 2.5),
       board(true, 2.5),
       {{"channels", {{"digital_inputs", {{"0", true}}}}}}},
      {"one analog element whole",
       board(false, 2.5),
       board(false, 3.0),
       {{"channels", {{"analog", {{"0", {{"value", 3.0}, {"status", 0}}}}}}}}},
      {"a scalar", {{"model", "A"}}, {{"model", "B"}}, {{"set", {{"model", "B"}}}}},
      {"an array of another length is set whole",
       {{"latches", {false}}},
       {{"latches", {false, true}}},
       {{"set", {{"latches", {false, true}}}}}},
      {"a new key", json::object(), {{"error", "x"}}, {{"set", {{"error", "x"}}}}},
  };
  for (const Case& c : cases) EXPECT_EQ(document_changes(c.before, c.after), c.expected) << c.name;
}

TEST(EventStream, EveryConnectionStartsWithTheWholeDocument) {
  // The first duration is the least time between changes, the second the quiet time before a
  // heartbeat. With 0 ms and 10 s, changes go out at once and no heartbeat gets in the way.
  EventHub hub({0ms, 10s});
  hub.publish(board(false, 2.5));
  hub.publish(board(true, 2.5));
  // Taking the snapshot uses nothing up: the second connection gets the same latest document, not
  // the first one published.
  for (int connection = 0; connection < 2; ++connection) {
    EventStream stream(hub);
    const auto event = stream.next();
    ASSERT_TRUE(event);
    EXPECT_EQ(event->rfind("retry: ", 0), 0U) << "the browser is told how soon to reconnect";
    EXPECT_EQ(parse(*event), std::make_pair(std::string("snapshot"), board(true, 2.5)));
  }
}

TEST(EventStream, ChangesAreCoalescedToTheLatestValuePerChannel) {
  EventHub hub({0ms, 10s});
  hub.publish(board(false, 1.0));
  EventStream stream(hub);
  // Takes the snapshot, which fixes what this client has. Later changes are worked out against it,
  // not against the previous publish.
  ASSERT_TRUE(stream.next());
  hub.publish(board(true, 1.0));
  hub.publish(board(true, 2.0));
  hub.publish(board(false, 3.0));  // input 0 back to what this client has: not sent
  const auto [name, data] = parse(stream.next().value());
  EXPECT_EQ(name, "change");
  // Analog 0 went from 1.0 over 2.0 to 3.0, and only the last value is sent.
  EXPECT_EQ(data, (json{{"channels", {{"analog", {{"0", {{"value", 3.0}, {"status", 0}}}}}}}}));
}

TEST(EventStream, ChangesWaitForTheIntervalAndAQuietStreamBeats) {
  const auto interval = 200ms;
  EventHub hub({interval, 300ms});
  hub.publish(board(false, 1.0));
  EventStream stream(hub);
  ASSERT_TRUE(stream.next());
  hub.publish(board(true, 1.0));
  const auto started = Clock::now();
  EXPECT_EQ(parse(stream.next().value()).first, "change");
  // The clock is read only after the publish, so the measured wait can come out a little under 200
  // ms; the 20 ms of slack allow for that.
  EXPECT_GE(Clock::now() - started, interval - 20ms) << "sent before its interval";
  // Nothing was published since the change, so after 300 ms the stream sends an event with empty
  // data.
  EXPECT_EQ(parse(stream.next().value()), std::make_pair(std::string("heartbeat"), json::object()));
}

TEST(EventStream, StoppingTheHubEndsAWaitingStream) {
  EventHub hub({0ms, 10s});
  hub.publish(board(false, 1.0));
  EventStream stream(hub);
  ASSERT_TRUE(stream.next());
  // The stop has to come from another thread, because next() blocks this one. The 50 ms give it
  // time to start waiting.
  std::thread stopper([&] {
    std::this_thread::sleep_for(50ms);
    hub.stop();
  });
  // An empty result means the stream has ended. Had the stop not woken it, the heartbeat after 10
  // s would give a value and fail the test.
  EXPECT_FALSE(stream.next());
  stopper.join();
}

TEST(EventStream, TextsWithLineEndsStayOneDataLine) {
  const std::string event = EventStream::format("snapshot", {{"model", "A\nevent: x\r\n"}});
  // The first line end must be the one right before the data line. A raw newline from the model
  // text would end that line early, and the client would read "event: x" as a line of its own.
  EXPECT_EQ(event.find('\n'), event.find("\ndata: "));
  // The event closes with two newlines, so the first one after the data is the second to last
  // character.
  EXPECT_EQ(event.find('\n', event.find("data: ")), event.size() - 2);
}

}  // namespace
}  // namespace qevad::http
