// The event streams as clients see them: one snapshot, then each change once, merged while held
// back, never a change that repeats what the document holds, and heartbeats while quiet.
#include <nlohmann/json.hpp>

#include "served.hpp"

namespace qevad::http {
namespace {

using loopback::Client;
using loopback::Served;
using nlohmann::json;
using namespace std::chrono_literals;

// The next event on a stream: its name and data.
std::pair<std::string, json> next_event(Client& client) {
  const std::string event = client.read_until("\n\n");
  const auto name_at = event.find("event: ");
  const auto data_at = event.find("data: ");
  if (name_at == std::string::npos || data_at == std::string::npos) return {"", json()};
  const auto name_end = event.find('\n', name_at);
  return {event.substr(name_at + 7, name_end - name_at - 7),
          json::parse(event.substr(data_at + 6, event.find('\n', data_at) - data_at - 6))};
}

json inputs(std::initializer_list<bool> values) {
  json entries = json::array();
  for (const bool value : values) entries.push_back({{"value", value}, {"state", "current"}});
  return entries;
}

TEST(MergeChanges, LaterValuesWinAndWholeMembersTakeTheirEntries) {
  struct Case {
    const char* name;
    json into;
    json more;
    json expected;
  };
  const Case cases[] = {
      {"into nothing", json(), {{"set", {{"a", 1}}}}, {{"set", {{"a", 1}}}}},
      {"a later entry wins",
       {{"channels", {{"x", {{"0", 1}}}}}},
       {{"channels", {{"x", {{"0", 2}, {"1", 3}}}}}},
       {{"channels", {{"x", {{"0", 2}, {"1", 3}}}}}}},
      {"a whole member drops its entries",
       {{"channels", {{"x", {{"0", 1}}}}}},
       {{"set", {{"x", {5, 6}}}}},
       {{"set", {{"x", {5, 6}}}}}},
      {"an entry goes into a member set whole",
       {{"set", {{"x", {5, 6}}}}},
       {{"channels", {{"x", {{"1", 7}}}}}},
       {{"set", {{"x", {5, 7}}}}}},
  };
  for (const Case& c : cases) {
    json into = c.into;
    merge_changes(into, c.more);
    EXPECT_EQ(into, c.expected) << c.name;
  }
}

TEST(JsonText, BoardTextsThatAreNotUtf8AreReplacedNotThrown) {
  EXPECT_EQ(json_text(json{{"firmware", "1.\xff\xfe"}}),
            "{\"firmware\":\"1.\xEF\xBF\xBD\xEF\xBF\xBD\"}");
  EXPECT_NO_THROW(EventFeed::format("snapshot", json{{"model", std::string("\xc3")}}));
}

class Feed : public Served {
 protected:
  // A stream that has had its snapshot.
  std::unique_ptr<Client> stream(json* snapshot = nullptr) {
    auto client = std::make_unique<Client>(port_);
    EXPECT_TRUE(client->send("GET /stream HTTP/1.1\r\nHost: a\r\n\r\n"));
    auto [name, data] = next_event(*client);
    EXPECT_EQ(name, "snapshot");
    if (snapshot) *snapshot = data;
    return client;
  }
  void change(json changes, bool at_once) {
    on_io([&] {
      feed_->change(changes, at_once);
      return 0;
    });
  }
};

TEST_F(Feed, AChangeIsSentOnceAndAnUnchangedValueNever) {
  serve({}, {}, {0ms, 300ms});
  on_io([this] {
    feed_->replace({{"model", "QEVA-3105"}, {"digital_inputs", inputs({false, false})}});
    return 0;
  });
  auto client = stream();
  const json on = {
      {"channels", {{"digital_inputs", {{"1", {{"value", true}, {"state", "current"}}}}}}}};
  for (int repeat = 0; repeat < 5; ++repeat) change(on, false);
  // The same document again, as every poll of a steady board would give it.
  on_io([this] {
    feed_->replace({{"model", "QEVA-3105"}, {"digital_inputs", inputs({false, true})}});
    return 0;
  });
  EXPECT_EQ(next_event(*client), std::make_pair(std::string("change"), on));
  EXPECT_EQ(next_event(*client).first, "heartbeat");
  EXPECT_EQ(on_io([this] { return feed_->document_text(); }),
            json({{"model", "QEVA-3105"}, {"digital_inputs", inputs({false, true})}}).dump());
}

TEST_F(Feed, HeldChangesAreMergedAndAWriteGoesAtOnce) {
  serve({}, {}, {10s, 10s});
  on_io([this] {
    feed_->replace({{"digital_inputs", inputs({false, false, false})}});
    return 0;
  });
  auto client = stream();
  const auto entry = [](bool value) { return json{{"value", value}, {"state", "current"}}; };
  change({{"channels", {{"digital_inputs", {{"0", entry(true)}}}}}}, false);   // sent: the first
  change({{"channels", {{"digital_inputs", {{"1", entry(true)}}}}}}, false);   // held
  change({{"channels", {{"digital_inputs", {{"1", entry(false)}}}}}}, false);  // held: back again
  change({{"channels", {{"digital_inputs", {{"2", entry(true)}}}}}}, true);    // a write's outcome
  EXPECT_EQ(next_event(*client).second,
            json({{"channels", {{"digital_inputs", {{"0", entry(true)}}}}}}));
  // What was held goes with the write, at once: entry 1 at its latest value.
  EXPECT_EQ(next_event(*client).second,
            json({{"channels", {{"digital_inputs", {{"1", entry(false)}, {"2", entry(true)}}}}}}));
  // A new stream starts from the document as it is now.
  json snapshot;
  auto late = stream(&snapshot);
  EXPECT_EQ(snapshot, json({{"digital_inputs", {entry(true), entry(false), entry(true)}}}));
}

TEST_F(Feed, BeyondTheCapNoStreamIsTaken) {
  serve();
  std::vector<std::unique_ptr<Client>> clients;
  for (int n = 0; n < 4; ++n) clients.push_back(stream());
  EXPECT_TRUE(on_io([this] { return feed_->full(); }));
}

}  // namespace
}  // namespace qevad::http

namespace qevad::http {
namespace {

TEST_F(Feed, AStreamThatDoesNotReadIsClosedNotQueuedFor) {
  serve();
  on_io([this] {
    feed_->replace({{"text", ""}});
    return 0;
  });
  auto reader = stream();
  std::thread drain([&] { reader->read_all(); });
  auto idle = stream();  // never reads again
  // Far more than the sockets' buffers hold: the idle stream falls behind and is closed, the
  // one that reads stays.
  for (int n = 0; n < 1000; ++n) {
    change({{"set", {{"text", std::string(10000, static_cast<char>('a' + n % 26))}}}}, true);
    if (n % 20 == 0) std::this_thread::sleep_for(2ms);  // the reader's turn
  }
  EXPECT_EQ(on_io([this] { return feed_->streams(); }), 1U);
  on_io([this] {
    feed_->stop();
    return 0;
  });
  drain.join();
}

}  // namespace
}  // namespace qevad::http
