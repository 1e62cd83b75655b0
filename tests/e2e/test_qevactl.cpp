// qevactl against the simulated board: each command's human and JSON output, exit codes, the
// library's lines kept off standard output, the board kept across commands, firmware progress.
#include <fstream>
#include <functional>
#include <thread>

#include "tool_run.hpp"

namespace e2e {
namespace {

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class Qevactl : public ToolTest {};

TEST_F(Qevactl, InfoShowsTheIdentifiedBoard) {
  const Result human = qevactl({"info"}, {{"KOVRANE_SIM_FIRMWARE", "2.4.1"}});
  ASSERT_EQ(human.exit_code, 0) << human.err;
  EXPECT_TRUE(contains(human.out, "QEVA-3105")) << human.out;
  EXPECT_TRUE(contains(human.out, "0x3105")) << human.out;
  EXPECT_TRUE(contains(human.out, "2.4.1")) << human.out;
  EXPECT_EQ(human.err, "");

  const Json info = json({"info"});
  EXPECT_EQ(info["model"], "QEVA-3105");
  EXPECT_EQ(info["identified"], true);
  EXPECT_EQ(info["type_code"], 0x3105);
  EXPECT_EQ(info["channels"], (Json{{"digital_inputs", 5},
                                    {"digital_outputs", 4},
                                    {"analog_inputs", 8},
                                    {"analog_outputs", 0}}));
  EXPECT_EQ(info["firmware"], "2.4.1");  // kept from the first command's new board
  EXPECT_EQ(info["watchdog_timeout"], 100);
  EXPECT_EQ(info["module_config"], (Json{1, 6, 0, 1}));
}

TEST_F(Qevactl, LibraryLinesGoToStandardErrorOnlyWhenVerbose) {
  const Result quiet = qevactl({"--json", "di"});
  ASSERT_EQ(quiet.exit_code, 0);
  EXPECT_FALSE(contains(quiet.out + quiet.err, "lib: ")) << quiet.out << quiet.err;

  const Result verbose = qevactl({"--json", "--verbose", "di"});
  ASSERT_EQ(verbose.exit_code, 0);
  EXPECT_TRUE(contains(verbose.err, "lib: The device is QEVA-3105.\r\n")) << verbose.err;
  EXPECT_FALSE(contains(verbose.out, "lib: "));
  EXPECT_EQ(verbose.json()["channels"].size(), 5U);
}

TEST_F(Qevactl, AnOutputSetInOneProcessIsSeenByTheNext) {
  ASSERT_EQ(qevactl({"do", "set", "1", "1"}).exit_code, 0);
  Json outputs = json({"do"});
  EXPECT_EQ(outputs["channels"], (Json{0, 1, 0, 0}));
  EXPECT_EQ(outputs["word"], 0x2);

  ASSERT_EQ(qevactl({"do", "write", "0x9"}).exit_code, 0);
  const Result human = qevactl({"do"});
  EXPECT_TRUE(
      contains(human.out, "channel  output\n0        1\n1        0\n2        0\n3        1\n"))
      << human.out;
}

TEST_F(Qevactl, ProcessesTakingTurnsLoseNoChange) {
  use_model("QEVA-3120");
  std::vector<std::thread> processes;
  std::vector<int> exit_codes(12, -1);
  for (int channel = 0; channel < 12; ++channel)
    processes.emplace_back([&, channel] {
      exit_codes[static_cast<std::size_t>(channel)] =
          qevactl({"do", "set", std::to_string(channel), "1"}).exit_code;
    });
  for (std::thread& process : processes) process.join();
  EXPECT_EQ(exit_codes, std::vector<int>(12, 0));
  EXPECT_EQ(json({"do"})["word"], 0xFFF);
}

TEST_F(Qevactl, InputsAndCountersFollowTheSimulatedSignals) {
  ASSERT_EQ(json({"counter", "0", "start"})["channels"][0]["counting"], true);
  for (const char* level : {"1", "0", "1"}) ASSERT_EQ(sim({"set", "di", "0", level}).exit_code, 0);
  ASSERT_EQ(sim({"set", "di", "3", "1"}).exit_code, 0);
  EXPECT_EQ(json({"di"})["channels"], (Json{1, 0, 0, 1, 0}));
  const Json counters = json({"counter"});
  ASSERT_EQ(counters["channels"].size(), 5U);
  EXPECT_EQ(counters["channels"][0], (Json{{"channel", 0}, {"counting", true}, {"value", 2}}));
  EXPECT_EQ(counters["channels"][3]["value"], 0);  // not counting

  EXPECT_EQ(json({"counter", "0", "clear"})["channels"][0]["value"], 0);
  EXPECT_EQ(json({"counter", "--all", "stop"})["channels"][0]["counting"], false);
}

TEST_F(Qevactl, AlarmLatchesShowAndClear) {
  ASSERT_EQ(sim({"set", "alarm", "2"}).exit_code, 0);
  EXPECT_EQ(json({"alarm"})["channels"][2]["latched"], true);
  EXPECT_EQ(json({"alarm", "2", "clear"})["channels"][0],
            (Json{{"channel", 2}, {"latched", false}, {"status", 0}}));
}

TEST_F(Qevactl, AnalogReadingsCarryTheirStatus) {
  ASSERT_EQ(sim({"set", "ai", "2", "4.75"}).exit_code, 0);
  ASSERT_EQ(sim({"set", "ai", "5", "1", "--status", "1"}).exit_code, 0);
  const Json readings = json({"ai"});
  ASSERT_EQ(readings["channels"].size(), 8U);
  EXPECT_EQ(readings["channels"][2], (Json{{"channel", 2}, {"value", 4.75}, {"status", 0}}));
  EXPECT_EQ(readings["channels"][5]["value"], nullptr);
  EXPECT_NE(readings["channels"][5]["status"], 0);
  EXPECT_EQ(json({"ai", "2"})["channels"],
            (Json{{{"channel", 2}, {"value", 4.75}, {"status", 0}}}));
  const Result human = qevactl({"ai"});
  EXPECT_TRUE(contains(human.out, "2        4.75   ok")) << human.out;
  EXPECT_TRUE(contains(human.out, "5        -      no reading")) << human.out;
}

// Setting commands: the JSON each gives back shows the board's new setting.
struct SettingCase {
  const char* name;
  std::vector<std::string> arguments;
  std::function<void(const Json&)> expect;
};

class QevactlSetting : public ToolTest, public ::testing::WithParamInterface<SettingCase> {};

TEST_P(QevactlSetting, ShowsTheNewSetting) {
  const SettingCase& row = GetParam();
  row.expect(json(row.arguments));
  const Result human = qevactl(row.arguments);
  EXPECT_EQ(human.exit_code, 0) << human.err;
  EXPECT_FALSE(human.out.empty());
  EXPECT_FALSE(contains(human.out, "{")) << human.out;
  EXPECT_EQ(human.err, "");
}

const SettingCase kSettings[] = {
    {"config_di",
     {"config", "di", "2", "0xE4"},
     [](const Json& d) {
       EXPECT_EQ(d["channels"][0], (Json{{"channel", 2},
                                         {"byte", 0xE4},
                                         {"mode", 4},
                                         {"mode_bits", 4},
                                         {"reserved", false},
                                         {"record_last_count", true},
                                         {"digital_filter", true},
                                         {"invert", true}}));
     }},
    {"config_do_unrecognised_mode",
     {"config", "do", "1", "0xE4"},
     [](const Json& d) { EXPECT_EQ(d["channels"][0]["mode"], 16); }},
    {"config_do_all",
     {"config", "do", "--all", "0x02"},
     [](const Json& d) {
       ASSERT_EQ(d["channels"].size(), 4U);
       for (const Json& channel : d["channels"]) EXPECT_EQ(channel["byte"], 2);
     }},
    {"filter",
     {"filter", "1", "100", "30"},
     [](const Json& d) {
       EXPECT_EQ(d["channels"][0], (Json{{"channel", 1}, {"high", 100}, {"low", 30}}));
     }},
    {"pulse",
     {"pulse", "0", "10", "20", "30", "40"},
     [](const Json& d) {
       EXPECT_EQ(d["channels"][0], (Json{{"channel", 0},
                                         {"high_width", 10},
                                         {"low_width", 20},
                                         {"high_to_low_delay", 30},
                                         {"low_to_high_delay", 40}}));
     }},
    {"pulse_count_all",
     {"pulse-count", "--all", "1", "500"},
     [](const Json& d) {
       ASSERT_EQ(d["channels"].size(), 4U);
       EXPECT_EQ(d["channels"][3], (Json{{"channel", 3}, {"continue", 1}, {"count", 500}}));
     }},
    {"diagnostics",
     {"diag"},
     [](const Json& d) { EXPECT_EQ(d["bytes"].size(), 3U); }},  // outputs - 1
    {"range",
     {"ai", "range", "3", "2"},
     [](const Json& d) {
       EXPECT_EQ(d["channels"], (Json{{{"channel", 3}, {"range", 2}}}));
     }},
    {"enable",
     {"ai", "enable", "0x0F"},
     [](const Json& d) {
       EXPECT_EQ(d["mask"], 0x0F);
       EXPECT_EQ(d["channels"], (Json{true, true, true, true, false, false, false, false}));
     }},
    {"auto_filter",
     {"ai", "filter", "set", "1", "5"},
     [](const Json& d) {
       EXPECT_EQ(d, (Json{{"enabled", 1}, {"rate", 5}}));
     }},
    {"filter_scan",
     {"ai", "filter", "scan"},
     [](const Json& d) { EXPECT_GT(d["sample_rate"].get<int>(), 0); }},
    {"burnout",
     {"ai", "burnout", "--detect", "1", "--value", "3"},
     [](const Json& d) {
       EXPECT_EQ(d, (Json{{"detect", 1}, {"value", 3}}));
     }},
    {"integration",
     {"ai", "integration", "0xa0"},
     [](const Json& d) {
       EXPECT_EQ(d, (Json{{"mode", 0xA0}}));
     }},
    {"watchdog",
     {"wdt", "250"},
     [](const Json& d) {
       EXPECT_EQ(d, (Json{{"watchdog_timeout", 250}}));
     }},
    {"command",
     {"cmd", "$M"},
     [](const Json& d) {
       EXPECT_EQ(d["reply"], "!QEVA-3105");
       EXPECT_EQ(d["reply_length"], 10);
       EXPECT_EQ(d["reply_hex"], "21 51 45 56 41 2d 33 31 30 35");
     }},
};
INSTANTIATE_TEST_SUITE_P(Commands, QevactlSetting, ::testing::ValuesIn(kSettings),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(Qevactl, SettingsAreKeptAcrossProcesses) {
  json({"filter", "1", "100", "30"});
  json({"wdt", "250"});
  EXPECT_EQ(json({"filter", "1"})["channels"][0]["high"], 100);
  EXPECT_EQ(json({"wdt"})["watchdog_timeout"], 250);
}

TEST_F(Qevactl, DirectCommandReplyIsShownRawAndEscaped) {
  const Result human = qevactl({"cmd", "ECHO a\tb"});
  ASSERT_EQ(human.exit_code, 0) << human.err;
  EXPECT_TRUE(contains(human.out, "raw      a\tb\n")) << human.out;
  EXPECT_TRUE(contains(human.out, "escaped  \"a\\tb\"\n")) << human.out;
}

TEST_F(Qevactl, WatchRefreshesUntilItsCount) {
  ASSERT_EQ(sim({"set", "ai", "0", "1.5"}).exit_code, 0);
  const Result result = qevactl({"--json", "watch", "--count", "3", "--interval", "0"});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  std::vector<Json> samples;
  std::size_t at = 0;
  while (at < result.out.size()) {
    const std::size_t end = result.out.find('\n', at);
    samples.push_back(Json::parse(result.out.substr(at, end - at)));
    at = end + 1;
  }
  ASSERT_EQ(samples.size(), 3U);
  for (std::size_t n = 0; n < samples.size(); ++n) {
    EXPECT_EQ(samples[n]["sample"], n);
    EXPECT_EQ(samples[n]["inputs"].size(), 5U);
    EXPECT_EQ(samples[n]["outputs"].size(), 4U);
    EXPECT_EQ(samples[n]["counters"].size(), 5U);
    EXPECT_EQ(samples[n]["analog"][0]["value"], 1.5);
  }
  const Result human = qevactl({"watch", "-n", "2", "-i", "0"});
  EXPECT_EQ(human.exit_code, 0);
  EXPECT_TRUE(contains(human.out, "inputs     0 0 0 0 0\n")) << human.out;
}

// ---- exit codes ------------------------------------------------------------------------------

struct FailureCase {
  const char* name;
  const char* model;
  std::vector<std::string> fault;  // kovrane-sim fail arguments, if any
  std::vector<std::string> arguments;
  int exit_code;
  const char* message;  // part of the one line on standard error
};

class QevactlFailure : public ToolTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(QevactlFailure, OneLineAndTheDocumentedExitCode) {
  const FailureCase& row = GetParam();
  use_model(row.model);
  if (!row.fault.empty()) {
    ASSERT_EQ(qevactl({"info"}).exit_code, 0);  // the kept board, before the fault
    std::vector<std::string> fail{"fail"};
    fail.insert(fail.end(), row.fault.begin(), row.fault.end());
    ASSERT_EQ(sim(fail).exit_code, 0);
  }
  const Result human = qevactl(row.arguments);
  EXPECT_EQ(human.exit_code, row.exit_code) << human.err;
  // One line, after the progress lines of a download that had begun.
  const std::vector<std::string> lines = human.err_lines();
  ASSERT_FALSE(lines.empty());
  for (std::size_t i = 0; i + 1 < lines.size(); ++i)
    EXPECT_TRUE(lines[i].starts_with("flash: ") && contains(lines[i], " packets ")) << lines[i];
  EXPECT_TRUE(lines.back().starts_with("qevactl: ")) << human.err;
  EXPECT_TRUE(contains(lines.back(), row.message)) << human.err;
  EXPECT_EQ(human.out, "");

  std::vector<std::string> with_json{"--json"};
  with_json.insert(with_json.end(), row.arguments.begin(), row.arguments.end());
  const Result scripted = qevactl(with_json);
  EXPECT_EQ(scripted.exit_code, row.exit_code);
  const Json error = scripted.json()["error"];
  EXPECT_EQ(error["exit_code"], row.exit_code);
  EXPECT_TRUE(contains(error["message"], row.message)) << error;
}

const FailureCase kFailures[] = {
    {"channel_the_model_lacks",
     "QEVA-3105",
     {},
     {"do", "set", "4", "1"},
     2,
     "digital output 4 does not exist: the QEVA-3105 has 4 (0-3)"},
    {"value_out_of_range",
     "QEVA-3105",
     {},
     {"do", "set", "1", "2"},
     2,
     "value 2 is out of range (0 to 1)"},
    {"word_beyond_the_outputs", "QEVA-3105", {}, {"do", "write", "0x10"}, 2, "out of range"},
    {"not_a_number", "QEVA-3105", {}, {"config", "di", "one"}, 2, "must be a number"},
    {"no_analog_inputs", "QEVA-3140", {}, {"ai"}, 2, "the QEVA-3140 has no analog inputs"},
    {"integration_bits", "QEVA-3105", {}, {"ai", "integration", "0x01"}, 2, "0xa0"},
    {"filter_rate", "QEVA-3105", {}, {"ai", "filter", "set", "1", "10"}, 2, "RATE 10"},
    {"command_too_long", "QEVA-3105", {}, {"cmd", std::string(65, 'x')}, 2, "65 characters"},
    {"unreadable_image",
     "QEVA-3105",
     {},
     {"flash", "/nonexistent/image.bin"},
     2,
     "cannot read the image /nonexistent/image.bin"},
    {"unknown_command", "QEVA-3105", {}, {"frobnicate"}, 2, "unknown command 'frobnicate'"},
    {"driver_refuses",
     "QEVA-3105",
     {"0x1009", "-1"},
     {"do", "set", "1", "1"},
     1,
     "DO_SetValue: driver result -1 (0xffffffff)"},
    {"library_refuses",
     "NOT-A-QEVA",
     {},
     {"di"},
     1,
     "DIO_GetValues: ERR_DEVICE_NOT_SUPPORTED (0x40000002)"},
    {"download_mode_refused",
     "QEVA-3105",
     {"0x1030", "-1"},
     {"flash", "/dev/null"},
     1,
     "ERR_FWDL_ENTER_DOWNLOAD (0x400c0003)"},
    {"packet_refused",
     "QEVA-3105",
     {"0x1033", "5"},
     {"flash", "/dev/null"},
     1,
     "packet 1 of 2: FWDL_TransmitPacket: driver result 5 (0x5): ERR_FWDL_TRANSFER"},
};
INSTANTIATE_TEST_SUITE_P(Commands, QevactlFailure, ::testing::ValuesIn(kFailures),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(Qevactl, NoDriverNodeIsARefusal) {
  const Result result = qevactl({"--json", "info"}, {{"KOVRANE_SIM_NO_NODE", "1"}});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_TRUE(contains(result.err, "cannot open /dev/kovrane")) << result.err;
  EXPECT_EQ(result.json()["error"]["exit_code"], 1);
}

TEST_F(Qevactl, HelpExitsZero) {
  const Result help = qevactl({"ai", "--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_TRUE(contains(help.out, "range")) << help.out;
}

// ---- firmware update -------------------------------------------------------------------------

class QevactlFlash : public ToolTest {
 protected:
  std::string image(std::size_t size) const {
    const std::string file = path("firmware.bin");
    std::ofstream out(file, std::ios::binary);
    for (std::size_t i = 0; i < size; ++i) out.put(static_cast<char>(i * 7 + 3));
    return file;
  }
};

TEST_F(QevactlFlash, DryRunChecksTheImageAndTouchesNoBoard) {
  const std::string file = image(130);
  const Result result = qevactl({"--json", "flash", "--dry-run", file},
                                {{"KOVRANE_SIM_NO_NODE", "1"}});  // no board to be had
  ASSERT_EQ(result.exit_code, 0) << result.err;
  const Json plan = result.json();
  EXPECT_EQ(plan["size"], 130);
  EXPECT_EQ(plan["data_packets"], 3);  // 64, 64 and 2 bytes
  EXPECT_EQ(plan["packets"], 4);
  EXPECT_EQ(plan["requests"], 7);
  EXPECT_EQ(plan["dry_run"], true);
  EXPECT_EQ(result.err, "");
  EXPECT_FALSE(std::ifstream(path("board.state")).good()) << "the dry run opened the board";
}

TEST_F(QevactlFlash, ImageCrcIsTheOneTheFinalPacketCarries) {
  const std::string file = path("abc.bin");
  std::ofstream(file, std::ios::binary) << "abc";
  const Json plan = json({"flash", "--dry-run", file});
  EXPECT_EQ(plan["image_crc"], 0x5749);  // bytes 49 57 on the wire
  EXPECT_EQ(plan["packets"], 2);
}

TEST_F(QevactlFlash, PlainProgressLinesWithoutATerminal) {
  const std::string file = image(64 * 19 + 5);  // 20 data packets and the final one
  const Result result = qevactl({"flash", file});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  const std::vector<std::string> lines = result.err_lines();
  ASSERT_EQ(lines.size(), 11U) << result.err;  // 0%, every tenth, 100%
  EXPECT_TRUE(lines.front().starts_with("flash: 0/21 packets    0%")) << lines.front();
  EXPECT_TRUE(lines.back().starts_with("flash: 21/21 packets  100%")) << lines.back();
  EXPECT_FALSE(contains(result.err, "\r"));
  EXPECT_TRUE(contains(result.out, "firmware sent")) << result.out;
  EXPECT_EQ(kept_state()["bootloader.image_complete"], 1);
  EXPECT_EQ(kept_state()["bootloader.packets"], 21);
}

TEST_F(QevactlFlash, ProgressBarOnATerminal) {
  const std::string file = image(64 * 9);
  std::string command;
  for (const auto& [name, value] : environment()) command += name + "='" + value + "' ";
  command += std::string(QEVACTL) + " flash " + file;
  const Result result = run({"script", "-q", "-e", "-c", command, "/dev/null"});
  ASSERT_EQ(result.exit_code, 0) << result.out << result.err;
  EXPECT_TRUE(contains(result.out, "\r[------------------------------] 0/11 packets"))
      << result.out;
  EXPECT_TRUE(contains(result.out, "\r[##############################] 11/11 packets  100%"))
      << result.out;
  EXPECT_FALSE(contains(result.out, "flash: 0/11"));
}

TEST_F(QevactlFlash, LibraryDownloadToo) {
  const Result result = qevactl({"--json", "flash", "--library", image(100)});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.json()["packets"], 3);
  EXPECT_EQ(kept_state()["bootloader.image_complete"], 1);
}

}  // namespace
}  // namespace e2e
