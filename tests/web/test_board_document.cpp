// The board document made from a snapshot, each point with its validity where it stands, the
// change entries made from the core's changes, and docs/web.md listing exactly its keys.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "board_document.hpp"
#include "event_feed.hpp"
#include "json_text.hpp"

namespace qevad::http {
namespace {

using nlohmann::json;

// Compares the JSON made from a snapshot with values written out by hand. Each snapshot test
// starts from a Board of its own, in which every point is current, and changes just the points or
// texts it is about before calling board_document or document_changes. Where a whole JSON value is
// compared, a key too many fails it as surely as a wrong value. The last test takes no snapshot:
// it holds the key list in the docs against board_document_keys().
Validity current() { return {Validity::State::current, {}, {}}; }

// T is named at each call: a list such as {7, 0, 4294967295U} mixes int and unsigned, so it could
// not be deduced.
template <class T>
std::vector<Point<T>> points(std::initializer_list<T> values) {
  std::vector<Point<T>> result;
  for (const T& value : values) result.push_back({value, current()});
  return result;
}

// What a current point must look like: these two keys and no others, so an `error` or `since` on a
// current point fails the comparison.
json point(json value) { return {{"value", std::move(value)}, {"state", "current"}}; }

struct Board {
  Identity identity{"QEVA-3105", "2.1", "QEVA-3105", "2.1", 0x3105, 3, 2, 2, "1.2.0"};
  Snapshot snapshot;
  Board() {
    snapshot.inputs = points<bool>({true, false, true});
    snapshot.outputs = points<bool>({false, true});
    // 4294967295 is the largest 32-bit unsigned value; passed through a signed 32-bit integer on
    // its way into the document it would come out as -1.
    snapshot.counters = points<std::uint32_t>({7, 0, 4294967295U});
    snapshot.counting = points<bool>({true, false, true});
    snapshot.latches = points<bool>({false, false, true});
    // 4.5 is exact in float and in double, so the JSON number compares equal. The second point is
    // current too, but with status 2 and range 200: the document must give null instead of 9.0,
    // and null for the range's name, unit and decimals.
    snapshot.analog = {{{4.5F, 0, 3}, current()}, {{9.0F, 2, 200}, current()}};
    snapshot.analog_enabled = {3, current()};
  }
};

TEST(BoardDocument, OneEntryPerChannelEachAPointThatIsCurrent) {
  const Board board;
  const json document =
      board_document(board.identity, board.snapshot, {true, std::chrono::milliseconds(750)});
  EXPECT_EQ(document["model"], "QEVA-3105");
  EXPECT_EQ(document["library"], "1.2.0");
  EXPECT_EQ(document["writes"], true);
  EXPECT_EQ(document["heartbeat_ms"], 750);
  EXPECT_EQ(document["valid"], true);
  EXPECT_EQ(document["error"], nullptr);
  EXPECT_EQ(document["digital_inputs"], json({point(true), point(false), point(true)}));
  EXPECT_EQ(document["digital_outputs"], json({point(false), point(true)}));
  EXPECT_EQ(document["latches"][2], point(true));
  // A counter's entry joins two points of the same index, counters[2] and counting[2], each with
  // its own state, so one can fail while the other stays current.
  EXPECT_EQ(document["counters"][2],
            json({{"value", point(4294967295U)}, {"running", point(true)}}));
  EXPECT_EQ(document["analog"], json({{{"value", 4.5},
                                       {"state", "current"},
                                       {"status", 0},
                                       {"status_text", "valid"},
                                       {"range", 3},
                                       {"range_name", "-500 mV to +500 mV"},
                                       {"unit", "mV"},
                                       {"decimals", 2}},
                                      {{"value", nullptr},
                                       {"state", "current"},
                                       {"status", 2},
                                       {"status_text", "open input"},
                                       {"range", 200},
                                       {"range_name", nullptr},
                                       {"unit", nullptr},
                                       {"decimals", nullptr}}}));
}

TEST(BoardDocument, APointThatCouldNotBeReadIsNeverShownAsCurrent) {
  // The error text gives the status twice, in decimal and as its 32-bit two's complement pattern:
  // -5 is 2^32 - 5, hence 0xFFFFFFFB.
  const CallStatus failure{-5, "CNT_GetValue"};
  const auto since = std::chrono::system_clock::from_time_t(1798929000);  // 2027-01-02T22:30:00Z
  struct Case {
    const char* name;
    Validity validity;
    json expected;
  };
  // The snapshot holds 7 in all three cases, so the state alone decides whether it is shown.
  // Without a failed call there is no `error` key, and `since` comes with the stale point only.
  const Case cases[] = {
      {"stale: the last good value, since when",
       {Validity::State::stale, failure, since},
       {{"value", 7},
        {"state", "stale"},
        {"error", "CNT_GetValue failed: status -5 (0xFFFFFFFB)"},
        {"since", "2027-01-02T22:30:00Z"}}},
      {"failed: no value",
       {Validity::State::failed, failure, {}},
       {{"value", nullptr},
        {"state", "failed"},
        {"error", "CNT_GetValue failed: status -5 (0xFFFFFFFB)"}}},
      {"unread: no value",
       {Validity::State::unread, {}, {}},
       {{"value", nullptr}, {"state", "unread"}}},
  };
  for (const Case& c : cases) {
    Board board;
    board.snapshot.counters[0].validity = c.validity;
    const json document = board_document(board.identity, board.snapshot, {});
    EXPECT_EQ(document["counters"][0]["value"], c.expected) << c.name;
    EXPECT_EQ(document["valid"], false) << c.name;
    // The neighbour keeps its 0 as a real value, distinct from the null of a point without one.
    EXPECT_EQ(document["counters"][1]["value"], point(0)) << c.name;
  }
  // Checked apart from the loop because the unread case there has no failed call whose text the
  // document could carry.
  Board board;
  board.snapshot.counters[0].validity = {Validity::State::failed, failure, {}};
  EXPECT_EQ(board_document(board.identity, board.snapshot, {})["error"],
            "CNT_GetValue failed: status -5 (0xFFFFFFFB)");
}

TEST(BoardDocument, AReadingThatIsNotFiniteHasNoValue) {
  Board board;
  // The stored reading is an ordinary 0.0 with status 0, so only the not_finite state can turn the
  // value into null.
  board.snapshot.analog[0] = {{0.0F, 0, 3}, {Validity::State::not_finite, {}, {}}};
  const json reading = board_document(board.identity, board.snapshot, {})["analog"][0];
  EXPECT_EQ(reading["value"], nullptr);
  EXPECT_EQ(reading["state"], "not finite");
}

TEST(BoardDocument, TextsThatAreNotUtf8NeverAbortTheDocument) {
  Board board;
  // 0xff never occurs in UTF-8, and 0xc3 opens a two-byte sequence that the string ends before
  // completing. The JSON library's dump() throws on such bytes by default, so the danger lies in
  // writing the document out, by either of the two routes below.
  board.identity.firmware = "2.\xff\xc3";
  const json document = board_document(board.identity, board.snapshot, {});
  EXPECT_NO_THROW(json_text(document));
  EXPECT_NO_THROW(EventFeed::format("snapshot", document));
}

TEST(DocumentChanges, OnlyTheChangedEntriesAndTheValidity) {
  Board board;
  board.snapshot.inputs[1].value = true;
  board.snapshot.counting[2].validity = {Validity::State::failed, {-5, "CNT_GetStatus"}, {}};
  // A change names only a kind and an index; the values come from the snapshot. The counting
  // change at 2 therefore sends the whole counter entry, its unchanged value included, and the
  // analog_enable change adds no channel entry.
  const Change changes[] = {{Kind::input, 1}, {Kind::counting, 2}, {Kind::analog_enable, 0}};
  const json expected = {
      {"channels",
       {{"digital_inputs", {{"1", point(true)}}},
        {"counters",
         {{"2",
           {{"value", point(4294967295U)},
            {"running",
             {{"value", nullptr},
              {"state", "failed"},
              {"error", "CNT_GetStatus failed: status -5 (0xFFFFFFFB)"}}}}}}}}},
      {"set", {{"valid", false}, {"error", "CNT_GetStatus failed: status -5 (0xFFFFFFFB)"}}}};
  EXPECT_EQ(document_changes(board.snapshot, changes), expected);
}

TEST(BoardDocument, DocsWebListsTheKeysOfTheTable) {
  std::ifstream file(WEB_DOC);
  ASSERT_TRUE(file) << WEB_DOC;
  std::stringstream text;
  text << file.rdbuf();
  // This marker includes its line break and the end marker does not, so the compared text starts
  // on the line after it and keeps the line break that closes the last key's line.
  const std::string begin = "<!-- board document keys: begin -->\n";
  const std::string end = "<!-- board document keys: end -->";
  const std::string doc = text.str();
  const auto from = doc.find(begin);
  const auto to = doc.find(end);
  // Stops here when a marker is missing, before npos can enter the offset arithmetic below.
  ASSERT_TRUE(from != std::string::npos && to != std::string::npos) << "markers missing";
  EXPECT_EQ(doc.substr(from + begin.size(), to - from - begin.size()), board_document_keys())
      << "docs/web.md's key list differs from the table in board_document.cpp; it should read:\n"
      << board_document_keys();
}

}  // namespace
}  // namespace qevad::http
