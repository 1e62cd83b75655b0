// The board document made from a snapshot, and docs/web.md listing exactly its keys.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "board_document.hpp"
#include "snapshot_values.hpp"

namespace qevad::http {
namespace {

using nlohmann::json;

TEST(BoardDocument, OneEntryPerChannelOfTheBoard) {
  Identity identity;
  identity.model = "QEVA-3105";
  identity.firmware = "2.1";
  identity.device_type = 0x3105;
  identity.digital_inputs = 5;
  identity.digital_outputs = 4;
  identity.analog_inputs = 2;
  Snapshot snapshot;
  snapshot.inputs = test::bits(0b10101, 5);
  snapshot.outputs = test::bits(0b0010, 4);
  snapshot.counters = test::current<std::uint32_t>({7, 0, 0, 0, 4294967295U});
  snapshot.counting = test::current<bool>({true, false, false, false, true});
  snapshot.latches = test::current<bool>({false, false, true, false, false});
  snapshot.analog = test::current<AnalogReading>({{4.5F, 0, 3}, {9.0F, 2, 200}});
  snapshot.analog_enabled = {3, {Validity::State::current, {}, {}}};
  const json document = board_document(identity, snapshot, {true, std::chrono::milliseconds(750)});

  EXPECT_EQ(document["model"], "QEVA-3105");
  EXPECT_EQ(document["firmware"], "2.1");
  EXPECT_EQ(document["writes"], true);
  EXPECT_EQ(document["heartbeat_ms"], 750);
  EXPECT_EQ(document["digital_inputs"], json({true, false, true, false, true}));
  EXPECT_EQ(document["digital_outputs"], json({false, true, false, false}));
  EXPECT_EQ(document["latches"], json({false, false, true, false, false}));
  EXPECT_EQ(document["counters"][0], json({{"running", true}, {"value", 7}}));
  EXPECT_EQ(document["counters"][4], json({{"running", true}, {"value", 4294967295U}}));
  EXPECT_EQ(document["analog"], json({{{"value", 4.5},
                                       {"status", 0},
                                       {"status_text", "valid"},
                                       {"range", 3},
                                       {"range_name", "-500 mV to +500 mV"},
                                       {"unit", "mV"},
                                       {"decimals", 2}},
                                      {{"value", nullptr},
                                       {"status", 2},
                                       {"status_text", "open input"},
                                       {"range", 200},
                                       {"range_name", nullptr},
                                       {"unit", nullptr},
                                       {"decimals", nullptr}}}));
  EXPECT_EQ(document["error"], nullptr);

  snapshot.analog[1].value.status = 7;  // a code the board may add: named by its number
  EXPECT_EQ(board_document(identity, snapshot, {})["analog"][1]["status_text"], "board status 7");

  snapshot.counters[2] = test::failed<std::uint32_t>("CNT_GetValue", static_cast<int>(0x80000003U));
  EXPECT_EQ(board_document(identity, snapshot, {})["error"],
            "CNT_GetValue failed: status -2147483645 (0x80000003)");
}

TEST(BoardDocument, DocsWebListsTheKeysOfTheTable) {
  std::ifstream file(WEB_DOC);
  ASSERT_TRUE(file) << WEB_DOC;
  std::stringstream text;
  text << file.rdbuf();
  const std::string begin = "<!-- board document keys: begin -->\n";
  const std::string end = "<!-- board document keys: end -->";
  const std::string doc = text.str();
  const auto from = doc.find(begin);
  const auto to = doc.find(end);
  ASSERT_TRUE(from != std::string::npos && to != std::string::npos) << "markers missing";
  EXPECT_EQ(doc.substr(from + begin.size(), to - from - begin.size()), board_document_keys())
      << "docs/web.md's key list differs from the table in board_document.cpp; it should read:\n"
      << board_document_keys();
}

}  // namespace
}  // namespace qevad::http
