// qevactl against the simulated board: each command's human and JSON output, exit codes, the
// library's lines kept off standard output, the board kept across commands, the command line's
// rules (unexpected arguments, unknown commands, number forms). Firmware update and watch have
// files of their own.
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "qevactl_run.hpp"

namespace e2e {
namespace {

// Groups the single-scenario tests under the suite name Qevactl. The table-driven tests below need
// fixtures of their own because TEST_P takes its rows from a parameterised class.
class Qevactl : public QevactlTest {};

TEST_F(Qevactl, InfoShowsTheIdentifiedBoard) {
  // The firmware variable goes to this first run alone. The JSON run below gets no such variable,
  // so the two runs must stay in this order for its firmware check to mean anything.
  const Result human = qevactl({"info"}, {{"KOVRANE_SIM_FIRMWARE", "2.4.1"}});
  ASSERT_EQ(human.exit_code, 0) << human.err;
  EXPECT_TRUE(contains(human.out, "QEVA-3105")) << human.out;
  EXPECT_TRUE(contains(human.out, "0x3105")) << human.out;
  EXPECT_TRUE(contains(human.out, "2.4.1")) << human.out;
  // A successful command leaves standard error empty, so a script may take text there as a sign of
  // trouble.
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
  // Both streams are joined so that a library line on either one fails the check.
  EXPECT_FALSE(contains(quiet.out + quiet.err, "lib: ")) << quiet.out << quiet.err;

  const Result verbose = qevactl({"--json", "--verbose", "di"});
  ASSERT_EQ(verbose.exit_code, 0);
  // The library's line is expected with its own carriage return and line feed, so passing it on
  // must not trim or rewrite the ending.
  EXPECT_TRUE(contains(verbose.err, "lib: The device is QEVA-3105.\r\n")) << verbose.err;
  EXPECT_FALSE(contains(verbose.out, "lib: "));
  // Standard output must still parse as JSON with --verbose on, which a stray library line in it
  // would prevent.
  EXPECT_EQ(verbose.json()["channels"].size(), 5U);
}

TEST_F(Qevactl, AnOutputSetInOneProcessIsSeenByTheNext) {
  ASSERT_EQ(qevactl({"do", "set", "1", "1"}).exit_code, 0);
  Json outputs = json({"do"});
  // Bit n of the word is output n: output 1 alone gives 0x2, and the 0x9 written below is binary
  // 1001, outputs 0 and 3.
  EXPECT_EQ(outputs["channels"], (Json{0, 1, 0, 0}));
  EXPECT_EQ(outputs["word"], 0x2);

  ASSERT_EQ(qevactl({"do", "write", "0x9"}).exit_code, 0);
  const Result human = qevactl({"do"});
  EXPECT_TRUE(
      contains(human.out, "channel  output\n0        1\n1        0\n2        0\n3        1\n"))
      << human.out;
}

// Twelve processes each set a different output at the same time. If two of them loaded the same
// board and saved in turn, the later save would drop the other's bit, so the full word 0xFFF
// (twelve ones) shows that no change was lost.
TEST_F(Qevactl, ProcessesTakingTurnsLoseNoChange) {
  use_model("QEVA-3120");
  std::vector<std::thread> processes;
  // Starting from -1 makes a slot that was never filled differ from success. The vector keeps its
  // size while the threads run and each thread writes its own element, so no lock is needed.
  std::vector<int> exit_codes(12, -1);
  // The channel is captured by value because the loop variable moves on while the threads run. The
  // rest is captured by reference, which holds because the threads are joined before the locals go
  // out of scope.
  for (int channel = 0; channel < 12; ++channel)
    processes.emplace_back([&, channel] {
      exit_codes[static_cast<std::size_t>(channel)] =
          qevactl({"do", "set", std::to_string(channel), "1"}).exit_code;
    });
  // Joining comes before the exit codes are read, and before the vector is destroyed: destroying a
  // std::thread that is still joinable ends the program.
  for (std::thread& process : processes) process.join();
  EXPECT_EQ(exit_codes, std::vector<int>(12, 0));
  EXPECT_EQ(json({"do"})["word"], 0xFFF);
}

TEST_F(Qevactl, InputsAndCountersFollowTheSimulatedSignals) {
  // Counting must start before the signal moves, or the edges below would go uncounted.
  ASSERT_EQ(json({"counter", "0", "start"})["channels"][0]["counting"], true);
  // The levels 1, 0, 1 make a rise, a fall and a rise. The count of 2 expected below therefore
  // stands for rising edges, not for all three changes.
  for (const char* level : {"1", "0", "1"}) ASSERT_EQ(sim({"set", "di", "0", level}).exit_code, 0);
  // Input 3 rises too but its counter was not started, which gives the zero count below something
  // to prove.
  ASSERT_EQ(sim({"set", "di", "3", "1"}).exit_code, 0);
  EXPECT_EQ(json({"di"})["channels"], (Json{1, 0, 0, 1, 0}));
  const Json counters = json({"counter"});
  ASSERT_EQ(counters["channels"].size(), 5U);
  EXPECT_EQ(counters["channels"][0], (Json{{"channel", 0}, {"counting", true}, {"value", 2}}));
  EXPECT_EQ(counters["channels"][3]["value"], 0);  // not counting

  // A command for one counter returns that counter alone, so it is found at index 0 whatever its
  // channel number. With --all the index is the channel again.
  EXPECT_EQ(json({"counter", "0", "clear"})["channels"][0]["value"], 0);
  EXPECT_EQ(json({"counter", "--all", "stop"})["channels"][0]["counting"], false);
}

TEST_F(Qevactl, AlarmLatchesShowAndClear) {
  ASSERT_EQ(sim({"set", "alarm", "2"}).exit_code, 0);
  // The full list is indexed by channel, hence [2] here. The clear command below names one channel
  // and returns one entry, hence [0] there.
  EXPECT_EQ(json({"alarm"})["channels"][2]["latched"], true);
  EXPECT_EQ(json({"alarm", "2", "clear"})["channels"][0],
            (Json{{"channel", 2}, {"latched", false}, {"status", 0}}));
}

TEST_F(Qevactl, AnalogReadingsCarryTheirStatus) {
  // 4.75 has an exact binary form, so the JSON number can be compared for equality without a
  // tolerance.
  ASSERT_EQ(sim({"set", "ai", "2", "4.75"}).exit_code, 0);
  // The channel gets a value of 1 along with a non-zero status, so the checks below can show that
  // the status wins and the number is withheld.
  ASSERT_EQ(sim({"set", "ai", "5", "1", "--status", "1"}).exit_code, 0);
  const Json readings = json({"ai"});
  ASSERT_EQ(readings["channels"].size(), 8U);
  const Json valid{{"channel", 2}, {"value", 4.75},          {"unit", "mV"},
                   {"status", 0},  {"status_name", "valid"}, {"range", 0}};
  EXPECT_EQ(readings["channels"][2], valid);
  // A reading with a non-zero status is null in JSON rather than a number, so a script cannot take
  // the withheld 1 for a measurement. The human table prints a dash in the same place.
  EXPECT_EQ(readings["channels"][5]["value"], nullptr);
  EXPECT_EQ(readings["channels"][5]["status"], 1);
  EXPECT_EQ(readings["channels"][5]["status_name"], "channel disabled");
  // Asking for one channel still gives an array, holding the same object as in the full list.
  EXPECT_EQ(json({"ai", "2"})["channels"], Json::array({valid}));
  const Result human = qevactl({"ai"});
  // The table's word for a good reading is the JSON's (and the other programs').
  EXPECT_TRUE(contains(human.out, "2        4.75 mV  valid")) << human.out;
  EXPECT_TRUE(contains(human.out, "5        -        no reading: channel disabled (1)"))
      << human.out;
}

TEST_F(Qevactl, ReadingsAreTheFloatsTheyAreWithTheirRangesUnits) {
  // 4.756 has no exact float: its double widening would print as 4.75600004196167.
  ASSERT_EQ(sim({"set", "ai", "1", "4.756"}).exit_code, 0);
  // Changing the range changes the unit and leaves the simulated number alone: the 4.756 set above
  // reads as 4.756 V afterwards.
  ASSERT_EQ(json({"ai", "range", "1", "8"})["channels"][0],
            (Json{{"channel", 1}, {"range", 8}, {"range_name", "-10 V to +10 V"}, {"unit", "V"}}));
  const Result result = qevactl({"--json", "ai", "1"});
  // The raw text is checked because the digits as printed are the point. The trailing comma ends
  // the number, so 4.75600004196167 would not match.
  EXPECT_TRUE(contains(result.out, "\"value\": 4.756,")) << result.out;
  EXPECT_EQ(result.json()["channels"][0]["unit"], "V");
  // The second run, in the failure message, is evaluated only when the check fails.
  EXPECT_TRUE(contains(qevactl({"ai", "1"}).out, "4.756 V")) << qevactl({"ai", "1"}).out;
  EXPECT_TRUE(contains(qevactl({"ai", "range", "1"}).out, "8 (-10 V to +10 V)"));
  EXPECT_EQ(json({"ai", "range", "2", "15"})["channels"][0]["unit"], "°C");
  const Result help = qevactl({"ai", "range", "--help"});
  // Help lists range codes as two hexadecimal digits, while the command above took the same range
  // as decimal 8. Both forms name one range.
  EXPECT_TRUE(contains(help.out, "0x08 -10 V to +10 V")) << help.out;
}

// Setting commands: the JSON each gives back shows the board's new setting.
struct SettingCase {
  // Becomes the last part of the test's name, so it must be unique in the table and made of
  // letters, digits and underscores, as GoogleTest requires.
  const char* name;
  // Run twice against the same board, first with JSON and then with human output, so the command
  // must also succeed when its setting is already in place.
  std::vector<std::string> arguments;
  // Receives the JSON of the first run. An ASSERT inside it leaves the lambda only; the
  // human-output checks in the test body still run.
  std::function<void(const Json&)> expect;
};

class QevactlSetting : public ToolTest, public ::testing::WithParamInterface<SettingCase> {};

TEST_P(QevactlSetting, ShowsTheNewSetting) {
  const SettingCase& row = GetParam();
  row.expect(json(row.arguments));
  const Result human = qevactl(row.arguments);
  EXPECT_EQ(human.exit_code, 0) << human.err;
  EXPECT_FALSE(human.out.empty());
  // A brace would mean that JSON had slipped into the human form.
  EXPECT_FALSE(contains(human.out, "{")) << human.out;
  EXPECT_EQ(human.err, "");
}

const SettingCase kSettings[] = {
    {"config_di",
     {"config", "di", "2", "0xE4"},
     [](const Json& d) {
       // 0xE4 is binary 1110 0100: the three top bits are set and all three flags are true, while
       // the low bits leave 4 as the mode.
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
       // The size is checked first because the loop over an empty list would pass without checking
       // anything.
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
       // The size check also guards the index 3 below, the last of the four outputs.
       ASSERT_EQ(d["channels"].size(), 4U);
       EXPECT_EQ(d["channels"][3], (Json{{"channel", 3}, {"continue", true}, {"count", 500}}));
     }},
    {"diagnostics",
     {"diag"},
     [](const Json& d) { EXPECT_EQ(d["bytes"].size(), 3U); }},  // outputs - 1
    {"range",
     {"ai", "range", "3", "2"},
     [](const Json& d) {
       // The expected value is an array of one object, so comparing the whole list also shows that
       // no other channel is returned.
       EXPECT_EQ(d["channels"], (Json{{{"channel", 3},
                                       {"range", 2},
                                       {"range_name", "-100 mV to +100 mV"},
                                       {"unit", "mV"}}}));
     }},
    {"enable",
     {"ai", "enable", "0x0F"},
     [](const Json& d) {
       // Bit n enables channel n: 0x0F has its four low bits set, so channels 0 to 3 are true and
       // 4 to 7 false.
       EXPECT_EQ(d["mask"], 0x0F);
       EXPECT_EQ(d["channels"], (Json{true, true, true, true, false, false, false, false}));
     }},
    {"auto_filter",
     {"ai", "filter", "set", "1", "5"},
     [](const Json& d) {
       // Here enabled is the number 1, whereas burnout's detect below is a boolean. The JSON
       // comparison tells 1 from true, so changing either type would fail its row.
       EXPECT_EQ(d, (Json{{"enabled", 1}, {"rate", 5}}));
     }},
    {"burnout",
     {"ai", "burnout", "--detect", "1", "--value", "3"},
     [](const Json& d) {
       EXPECT_EQ(d, (Json{{"detect", true}, {"value", 3}}));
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
       // An exclamation mark, four letters, a hyphen and four digits make 10 bytes. The hex form
       // shows the same ten as pairs of lower-case digits, from 21 for the exclamation mark to 35
       // for the final 5.
       EXPECT_EQ(d["reply_length"], 10);
       EXPECT_EQ(d["reply_hex"], "21 51 45 56 41 2d 33 31 30 35");
     }},
};
INSTANTIATE_TEST_SUITE_P(Commands, QevactlSetting, ::testing::ValuesIn(kSettings),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(Qevactl, SettingsAreKeptAcrossProcesses) {
  // The results of these two commands are dropped on purpose. The later commands give no new
  // value, so what they show must come from the kept board.
  json({"filter", "1", "100", "30"});
  json({"wdt", "250"});
  EXPECT_EQ(json({"filter", "1"})["channels"][0]["high"], 100);
  EXPECT_EQ(json({"wdt"})["watchdog_timeout"], 250);
}

TEST_F(Qevactl, DirectCommandReplyIsShownRawAndEscaped) {
  const Result human = qevactl({"cmd", "ECHO a\tb"});
  ASSERT_EQ(human.exit_code, 0) << human.err;
  // Captured output that is not a terminal gets the reply's bytes as they are, with a real tab;
  // the escaped line spells the tab as a backslash and a t. The next test covers the terminal,
  // where the raw line is escaped as well.
  EXPECT_TRUE(contains(human.out, "raw      a\tb\n")) << human.out;
  EXPECT_TRUE(contains(human.out, "escaped  \"a\\tb\"\n")) << human.out;
}

TEST_F(Qevactl, DirectCommandWritesNoControlCharacterToATerminal) {
  // The literal is split after \x9b because a hexadecimal escape takes in all the hex digits that
  // follow: joined up, the 31 would become part of the escape. Byte 0x9b is the one-byte form of
  // the escape-and-bracket sequence, so filtering 0x1b alone would not be enough.
  const Result shown = on_terminal({"cmd",
                                    "ECHO \x1b[2J\x07\x9b"
                                    "31m"});
  ASSERT_EQ(shown.exit_code, 0) << shown.out;
  // Limits the checks to the text from the reply on. If that label is missing, find returns npos
  // and substr throws, which GoogleTest reports as a failure.
  const std::string reply = shown.out.substr(shown.out.find("reply "));
  EXPECT_EQ(reply.find('\x1b'), std::string::npos) << reply;
  EXPECT_EQ(reply.find('\x07'), std::string::npos) << reply;
  EXPECT_EQ(reply.find('\x9b'), std::string::npos) << reply;
  EXPECT_TRUE(contains(reply, "raw      \\x1b[2J\\x07\\x9b31m")) << reply;
}

TEST_F(Qevactl, OneChannelAndValuesAloneForScripts) {
  ASSERT_EQ(sim({"set", "di", "3", "1"}).exit_code, 0);
  // One digital input comes back as a bare object, unlike a single analog channel, which stays
  // inside a channels array.
  EXPECT_EQ(json({"di", "3"}), (Json{{"channel", 3}, {"value", 1}}));
  // The output is compared whole, so --value must print no header and no channel number: one value
  // per line for one channel, or all values on one line with spaces between.
  EXPECT_EQ(qevactl({"di", "3", "--value"}).out, "1\n");
  EXPECT_EQ(qevactl({"di", "--value"}).out, "0 0 0 1 0\n");
  EXPECT_EQ(qevactl({"do", "2", "--value"}).out, "0\n");
  EXPECT_TRUE(contains(qevactl({"di", "3"}).out, "channel  input\n3        1\n"));
}

TEST_F(Qevactl, SeveralOutputsToggleAndMaskedWrite) {
  // Each step builds on the word left by the one before. Outputs 1 and 3 give 0xA, toggling 1
  // leaves 0x8, and toggling 0 gives 0x9, the start for the masked writes.
  EXPECT_EQ(json({"do", "set", "1=1", "3=1"})["word"], 0xA);
  EXPECT_EQ(json({"do", "toggle", "1"})["word"], 0x8);
  EXPECT_EQ(json({"do", "toggle", "0"})["word"], 0x9);
  // Only outputs 1 and 2 take their bits of the word; 0 and 3 keep theirs.
  EXPECT_EQ(json({"do", "write", "0x6", "--mask", "0x6"})["word"], 0xF);
  // Mask 0x9 selects outputs 0 and 3 and the word clears them, so 0xF becomes 0x6. Without a mask,
  // the next write replaces all four bits.
  EXPECT_EQ(json({"do", "write", "0x0", "--mask", "0x9"})["word"], 0x6);
  EXPECT_EQ(json({"do", "write", "0x1"})["word"], 0x1);

  // A bad pair anywhere changes nothing.
  const Result refused = qevactl({"do", "set", "0=0", "2=5"});
  EXPECT_EQ(refused.exit_code, 2);
  EXPECT_TRUE(contains(refused.err, "VALUE must be a number from 0 to 1, not '5'")) << refused.err;
  // The pair 0=0 is valid and would have cleared output 0. The word still being 0x1 shows that all
  // pairs are checked before the first is applied.
  EXPECT_EQ(json({"do"})["word"], 0x1);
  // Naming one output twice is refused rather than letting the last value win.
  EXPECT_EQ(qevactl({"do", "set", "1=1", "1=0"}).exit_code, 2);
}

TEST_F(Qevactl, NumbersAreDecimalOrHexadecimalNeverOctal) {
  use_model("QEVA-3120");
  // Read as octal, 010 would be 8; bit 10 in the word shows it was read as decimal. The
  // twelve-output model is needed for channel 10 to exist.
  EXPECT_EQ(json({"do", "set", "010", "1"})["word"], 1 << 10);
  EXPECT_EQ(json({"do", "set", "0x3", "1"})["word"], (1 << 10) | (1 << 3));
  const Result octal = qevactl({"do", "set", "012", "1"});
  // Decimal 12 is past the last channel, 11, and is refused. Read as octal it would be 10, a valid
  // channel, so the refusal itself proves the base.
  EXPECT_EQ(octal.exit_code, 2);
  EXPECT_TRUE(contains(octal.err, "from 0 to 11 on the QEVA-3120, not '012'")) << octal.err;
}

TEST_F(Qevactl, VersionNamesTheLoadedLibrary) {
  const Result version = qevactl({"--version"});
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_TRUE(version.out.starts_with("qevactl ")) << version.out;
  // The library version is written out here and in the JSON check below, so both must follow when
  // the library's version changes. The tool's own version comes from QEVA_VERSION.
  EXPECT_TRUE(contains(version.out, "\nlibqevaapi 1.2.0 (loaded)\n")) << version.out;
  const Result scripted = qevactl({"--json", "--version"});
  EXPECT_EQ(scripted.exit_code, 0);
  EXPECT_EQ(scripted.json(), (Json{{"qevactl", QEVA_VERSION}, {"libqevaapi", "1.2.0"}}));
}

TEST_F(Qevactl, HelpCommandShowsTheNamedCommandsHelp) {
  const Result top = qevactl({"help"});
  EXPECT_EQ(top.exit_code, 0);
  EXPECT_TRUE(contains(top.out, "flash")) << top.out;
  const Result nested = qevactl({"help", "ai", "filter", "scan"});
  EXPECT_EQ(nested.exit_code, 0);
  EXPECT_TRUE(contains(nested.out, "Usage: qevactl ai filter scan")) << nested.out;
  EXPECT_TRUE(contains(nested.out, "--timeout")) << nested.out;
  // A misspelt word after help is reported like a misspelt command, with the full path typed and
  // the nearest name, and not answered with the parent's help.
  const Result unknown = qevactl({"help", "ai", "rnage"});
  EXPECT_EQ(unknown.exit_code, 2);
  EXPECT_TRUE(contains(unknown.err, "unknown command 'ai rnage'; did you mean 'range'?"))
      << unknown.err;
  EXPECT_EQ(qevactl({"ai", "--help"}).exit_code, 0);
}

// ---- exit codes ------------------------------------------------------------------------------

struct FailureCase {
  const char* name;
  // Passed to use_model before the first command. It may be a name the tool does not know, as in
  // the unidentified rows.
  const char* model;
  std::vector<std::string> fault;  // kovrane-sim fail arguments, if any
  std::vector<std::string> arguments;
  // 2 is for what the command line or the board's model rules out, 1 for a refusal by the board or
  // driver. A row with 1 must also name the refusing function in its JSON error.
  int exit_code;
  const char* message;  // part of the one line on standard error
};

class QevactlFailure : public QevactlTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(QevactlFailure, OneLineAndTheDocumentedExitCode) {
  const FailureCase& row = GetParam();
  use_model(row.model);
  if (!row.fault.empty()) {
    // This must succeed before the fault is set: one row makes identification itself fail, and
    // info could not pass after that.
    ASSERT_EQ(qevactl({"info"}).exit_code, 0);  // the kept board, before the fault
    std::vector<std::string> fail{"fail"};
    fail.insert(fail.end(), row.fault.begin(), row.fault.end());
    // The fault is set without --once because the row's command runs twice below, as human and as
    // JSON output, and both runs must meet it.
    ASSERT_EQ(sim(fail).exit_code, 0);
  }
  const Result human = qevactl(row.arguments);
  EXPECT_EQ(human.exit_code, row.exit_code) << human.err;
  EXPECT_EQ(human.err_lines().size(), 1U) << human.err;
  EXPECT_TRUE(human.err.starts_with("qevactl: ")) << human.err;
  EXPECT_TRUE(contains(human.err, row.message)) << human.err;
  EXPECT_EQ(human.out, "");

  std::vector<std::string> with_json{"--json"};
  with_json.insert(with_json.end(), row.arguments.begin(), row.arguments.end());
  const Result scripted = qevactl(with_json);
  EXPECT_EQ(scripted.exit_code, row.exit_code);
  // With --json the error is an object that repeats the exit code and the message, so a script
  // need not parse standard error.
  const Json error = scripted.json()["error"];
  EXPECT_EQ(error["exit_code"], row.exit_code);
  EXPECT_TRUE(contains(error["message"], row.message)) << error;
  if (row.exit_code == 1) {
    EXPECT_TRUE(error["function"].is_string()) << error;
  }
}

// The message is matched as a part of the text, in the human line and in the JSON alike. Numbers
// are quoted as typed: 99999999999999999999 is beyond 64 bits and must be refused, not wrapped
// into range. 0x10 is 16, the first word too large for four outputs. In the row with channel 99
// before range, the misplaced word is reported and not the bad channel, so word order is judged
// before the number.
const FailureCase kFailures[] = {
    // One message form for every number, naming the range that applies.
    {"channel_the_model_lacks",
     "QEVA-3105",
     {},
     {"do", "set", "4", "1"},
     2,
     "digital output must be a number from 0 to 3 on the QEVA-3105, not '4'"},
    {"negative_channel",
     "QEVA-3105",
     {},
     {"do", "set", "-1", "1"},
     2,
     "digital output must be a number from 0 to 3 on the QEVA-3105, not '-1'"},
    {"channel_past_a_byte",
     "QEVA-3105",
     {},
     {"do", "set", "255", "1"},
     2,
     "digital output must be a number from 0 to 3 on the QEVA-3105, not '255'"},
    {"channel_past_64_bits",
     "QEVA-3105",
     {},
     {"do", "set", "99999999999999999999", "1"},
     2,
     "digital output must be a number from 0 to 3 on the QEVA-3105, not '99999999999999999999'"},
    {"value_out_of_range",
     "QEVA-3105",
     {},
     {"do", "set", "1", "2"},
     2,
     "VALUE must be a number from 0 to 1, not '2'"},
    {"word_beyond_the_outputs",
     "QEVA-3105",
     {},
     {"do", "write", "0x10"},
     2,
     "WORD must be a number from 0 to 15 on the QEVA-3105, not '0x10'"},
    {"not_a_number",
     "QEVA-3105",
     {},
     {"config", "di", "one"},
     2,
     "digital input must be a number from 0 to 4 on the QEVA-3105, not 'one'"},
    {"integration_bits", "QEVA-3105", {}, {"ai", "integration", "0x01"}, 2, "0xa0"},
    {"filter_rate",
     "QEVA-3105",
     {},
     {"ai", "filter", "set", "1", "10"},
     2,
     "RATE must be a number from 1 to 9, not '10'"},
    {"command_too_long", "QEVA-3105", {}, {"cmd", std::string(65, 'x')}, 2, "65 characters"},
    {"count_below_zero",
     "QEVA-3105",
     {},
     {"watch", "-n", "-1"},
     2,
     "--count must be a number from 0 to 1000000000, not '-1'"},
    // Every argument a command does not take is a usage error.
    {"range_extra", "QEVA-3105", {}, {"ai", "range", "1", "2", "3"}, 2, "not expected: 3"},
    {"integration_extra",
     "QEVA-3105",
     {},
     {"ai", "integration", "0x20", "7"},
     2,
     "not expected: 7"},
    {"filter_set_extra",
     "QEVA-3105",
     {},
     {"ai", "filter", "set", "1", "5", "7"},
     2,
     "not expected: 7"},
    {"enable_extra", "QEVA-3105", {}, {"ai", "enable", "1", "2"}, 2, "not expected: 2"},
    {"burnout_word", "QEVA-3105", {}, {"ai", "burnout", "banana"}, 2, "not expected: banana"},
    {"config_extra", "QEVA-3105", {}, {"config", "di", "0", "1", "2"}, 2, "not expected: 2"},
    {"channel_before_subcommand",
     "QEVA-3105",
     {},
     {"ai", "3", "range"},
     2,
     "'range' must follow 'ai' directly"},
    {"bad_channel_before_subcommand",
     "QEVA-3105",
     {},
     {"ai", "99", "range"},
     2,
     "'range' must follow 'ai' directly"},
    // Unknown commands at any depth, with the nearest name.
    {"unknown_command", "QEVA-3105", {}, {"frobnicate"}, 2, "unknown command 'frobnicate'"},
    {"did_you_mean", "QEVA-3105", {}, {"inof"}, 2, "unknown command 'inof'; did you mean 'info'?"},
    {"unknown_nested",
     "QEVA-3105",
     {},
     {"ai", "frob"},
     2,
     "unknown command 'ai frob' (ai has 'range', 'enable', 'filter', 'burnout' and 'integration')"},
    {"nested_did_you_mean",
     "QEVA-3105",
     {},
     {"do", "toggel", "1"},
     2,
     "unknown command 'do toggel'; did you mean 'toggle'?"},
    {"option_did_you_mean",
     "QEVA-3105",
     {},
     {"info", "--jsn"},
     2,
     "unknown option '--jsn' for info; did you mean '--json'?"},
    {"nested_option_did_you_mean",
     "QEVA-3105",
     {},
     {"ai", "range", "--al", "3"},
     2,
     "unknown option '--al' for ai range; did you mean '--all'?"},
    // Arguments missing or too many, named as given.
    {"set_without_assignments",
     "QEVA-3105",
     {},
     {"do", "set"},
     2,
     "do set takes CH VALUE, or CH=VALUE for each output, e.g. 'do set 3 1'"},
    {"set_one_too_many",
     "QEVA-3105",
     {},
     {"do", "set", "1", "1", "extra"},
     2,
     "do set takes CH VALUE, or CH=VALUE for each output, not '1 1 extra'"},
    {"set_pair_among_assignments", "QEVA-3105", {}, {"do", "set", "1=1", "2"}, 2, "'2' has no '='"},
    {"required_argument", "QEVA-3105", {}, {"do", "toggle"}, 2, "do toggle needs CH"},
    {"counter_all_without_action",
     "QEVA-3105",
     {},
     {"counter", "--all"},
     2,
     "counter --all needs an action (start, stop or clear) and no channel"},
    // The one rule for a family the board lacks, and for an unidentified board.
    {"no_analog_inputs", "QEVA-3140", {}, {"ai"}, 2, "the QEVA-3140 has no analog inputs"},
    {"no_ranges", "QEVA-3120", {}, {"ai", "range"}, 2, "the QEVA-3120 has no analog inputs"},
    {"no_enable", "QEVA-3120", {}, {"ai", "enable", "1"}, 2, "the QEVA-3120 has no analog inputs"},
    {"no_filter",
     "QEVA-3120",
     {},
     {"ai", "filter", "set", "1", "5"},
     2,
     "the QEVA-3120 has no analog inputs"},
    {"no_burnout",
     "QEVA-3120",
     {},
     {"ai", "burnout", "--detect", "1"},
     2,
     "the QEVA-3120 has no analog inputs"},
    {"unidentified_config", "NOT-A-QEVA", {}, {"config", "di"}, 2, "the board is not identified"},
    {"unidentified_counter", "NOT-A-QEVA", {}, {"counter"}, 2, "the board is not identified"},
    {"unidentified_inputs", "NOT-A-QEVA", {}, {"di"}, 2, "the board is not identified"},
    {"unidentified_pulse", "NOT-A-QEVA", {}, {"pulse"}, 2, "the board is not identified"},
    {"unidentified_watch",
     "NOT-A-QEVA",
     {},
     {"watch", "-n", "1"},
     2,
     "the board is not identified"},
    // Refusals of the board or driver.
    {"driver_refuses",
     "QEVA-3105",
     {"0x1009", "-1"},
     {"do", "set", "1", "1"},
     1,
     "DO_SetValue: status -1 (0xFFFFFFFF)"},
    {"identification_refused",
     "QEVA-3105",
     {"0x1001", "-1"},
     {"info"},
     1,
     "identification: GetModuleName: status -1 (0xFFFFFFFF)"},
    {"bulk_request_refused",
     "QEVA-3105",
     {"0x1017", "-1"},
     {"counter"},
     1,
     "CNT_GetStatusAll: status -1"},
};
INSTANTIATE_TEST_SUITE_P(Commands, QevactlFailure, ::testing::ValuesIn(kFailures),
                         [](const auto& row) { return std::string(row.param.name); });

// A usage error points to the help of the command it was given to; a refusal to none.
TEST_F(Qevactl, UsageErrorsNameTheirCommandsHelp) {
  // The hint names the deepest command that was recognised: 'do toggel' points to do, while a bad
  // option before the command points to the top-level help.
  const std::pair<std::vector<std::string>, const char*> cases[] = {
      {{"frobnicate"}, "(see qevactl --help)\n"},
      {{"--jsn", "info"}, "(see qevactl --help)\n"},
      {{"do", "set", "1", "1", "extra"}, "(see qevactl do set --help)\n"},
      {{"do", "toggel"}, "(see qevactl do --help)\n"},
      {{"ai", "filter", "set", "1", "10"}, "(see qevactl ai filter set --help)\n"},
  };
  for (const auto& [arguments, hint] : cases) {
    const Result result = qevactl(arguments);
    EXPECT_EQ(result.exit_code, 2) << arguments.front();
    // Matching the end, newline included, makes the hint the last thing on standard error.
    EXPECT_TRUE(result.err.ends_with(hint)) << result.err;
  }
  ASSERT_EQ(qevactl({"info"}).exit_code, 0);
  // The same fault as the driver_refuses row. The arguments are correct this time, so pointing to
  // the help would mislead.
  ASSERT_EQ(sim({"fail", "0x1009", "-1"}).exit_code, 0);
  EXPECT_FALSE(contains(qevactl({"do", "set", "1", "1"}).err, "--help"));
}

TEST_F(Qevactl, IntervalsAreFiniteAndBounded) {
  // Each value tests a different way past the bounds. nan compares false with both limits, so
  // tests for too small and too large alone would let it through. 86401 is one past the top. 0x10
  // would be 16 and in range, so it is refused for its form.
  for (const char* interval : {"nan", "inf", "1e30", "-1", "0", "86401", "0x10"}) {
    const Result result = qevactl({"watch", "-i", interval, "-n", "2"});
    EXPECT_EQ(result.exit_code, 2) << interval;
    EXPECT_TRUE(contains(result.err, "--interval must be a number of seconds from 0.01 to 86400"))
        << result.err;
    // Keeps the message short, so a value such as 1e30 must not be written out in full digits.
    EXPECT_LT(result.err.size(), 120U) << result.err;
  }
}

TEST_F(Qevactl, AChangeTheSimulatorCannotKeepIsARefusal) {
  const Result result =
      qevactl({"do", "set", "0", "1"}, {{"KOVRANE_SIM_STATE", "/nonexistent/d/x"}});
  // The simulator gives its reason; qevactl ends with its refusal, nothing shown as done.
  EXPECT_EQ(result.exit_code, 1) << result.err;
  EXPECT_TRUE(contains(result.err, "/nonexistent/d/x")) << result.err;
  // The last line is checked, not the line count, because the simulator writes its own reason to
  // the same stream first.
  EXPECT_TRUE(result.err_lines().back().starts_with("qevactl: ")) << result.err;
  EXPECT_EQ(result.out, "");
}

TEST_F(Qevactl, AnIdentificationThatFailsOnceIsARefusal) {
  ASSERT_EQ(qevactl({"info"}).exit_code, 0);  // the kept board, before the fault
  // With --once the fault is used up by the next command, so the final info succeeds again and
  // shows that the failure was not kept with the board.
  ASSERT_EQ(sim({"fail", "0x1001", "-1", "--once"}).exit_code, 0);
  const Result refused = qevactl({"info"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err, "qevactl: identification: GetModuleName: status -1 (0xFFFFFFFF)\n");
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(qevactl({"info"}).exit_code, 0);
}

TEST_F(Qevactl, AnUnknownModelIsAnUnidentifiedButSuccessfulInfo) {
  use_model("NOT-A-QEVA");
  const Result human = qevactl({"info"});
  // Info succeeds because reporting an unknown name is its job. Commands that depend on the
  // model's channels end with code 2 on the same board.
  ASSERT_EQ(human.exit_code, 0) << human.err;
  EXPECT_TRUE(contains(human.out, "NOT-A-QEVA (unidentified)")) << human.out;
  EXPECT_EQ(json({"info"})["identified"], false);
  EXPECT_EQ(json({"wdt"})["watchdog_timeout"], 100);  // module-wide commands still work
}

TEST_F(Qevactl, AWriteErrorOnStandardOutputIsAFailure) {
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"info"}, {"config", "di"}, {"--json", "do"}}) {
    // On Linux each write to /dev/full fails for lack of space. Buffered output may meet that
    // error only when it is flushed, so the tool has to check its output at the end before it
    // reports success.
    const Result result = qevactl(arguments, {}, Streams{{}, "/dev/full"});
    EXPECT_EQ(result.exit_code, 1) << arguments[0];
    EXPECT_TRUE(contains(result.err, "cannot write standard output: No space left on device"))
        << result.err;
  }
}

TEST_F(Qevactl, NoDriverNodeIsARefusal) {
  const Result result = qevactl({"--json", "info"}, {{"KOVRANE_SIM_NO_NODE", "1"}});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_TRUE(contains(result.err,
                       "cannot open /dev/kovrane: No such file or directory: is the "
                       "kovrane driver loaded?"))
      << result.err;
  // The failure is also given as JSON on standard output, in the same form as other errors.
  EXPECT_EQ(result.json()["error"]["exit_code"], 1);
}

// A node that is there but refused (here: the simulator refused its state file) is no question
// of a driver: the reason as it is, once.
TEST_F(Qevactl, ARefusedNodeIsNoDriverQuestion) {
  // Written before the first command, so that run finds the bad file instead of making a new
  // board. The temporary stream closes at the end of the statement, so the text is on disk by
  // then.
  std::ofstream(path("board.state")) << "not a state file\n";
  const Result result = qevactl({"-v", "info"});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_TRUE(contains(result.err, "qevactl: cannot open /dev/kovrane: Input/output error\n"))
      << result.err;
  // Standard error is searched as a whole, with -v on, so the hint about the driver must not
  // appear in the library's lines either.
  EXPECT_FALSE(contains(result.err, "driver")) << result.err;
}

// ---- the auto filter scan, run by the tool with a time-out -----------------------------------

TEST_F(Qevactl, FilterScanShowsItsProgressAndTheSampleRate) {
  const Result result = qevactl({"--json", "ai", "filter", "scan"});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.json(), (Json{{"sample_rate", 60}}));
  // Progress goes to standard error, which leaves standard output as one JSON value. The simulated
  // board advances by 25 each time, hence four lines.
  EXPECT_EQ(
      result.err,
      "ai filter scan: 25%\nai filter scan: 50%\nai filter scan: 75%\nai filter scan: 100%\n");
}

TEST_F(Qevactl, FilterScanWhoseProgressStallsTimesOut) {
  // Creates the state file that is edited below.
  ASSERT_EQ(qevactl({"info"}).exit_code, 0);  // the kept board
  const std::string file = path("board.state");
  std::string state;
  {
    std::ifstream in(file);
    state.assign(std::istreambuf_iterator<char>(in), {});
  }
  const std::string step = "analog.progress_step 25";
  // Stops here if the setting is not in the file: replace with npos as its position would throw,
  // and an unchanged file would let the scan finish.
  ASSERT_NE(state.find(step), std::string::npos) << state;
  // With a step of 0 the progress never moves from 0%, so the time-out is the way the scan ends.
  state.replace(state.find(step), step.size(), "analog.progress_step 0");
  // The temporary stream is flushed and closed at the semicolon, so the next process reads a
  // complete file.
  std::ofstream(file) << state;

  const Result result = qevactl({"--json", "ai", "filter", "scan", "--timeout", "3"});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_TRUE(contains(result.err, "ai filter scan: no result within 3 s (progress 0%)"))
      << result.err;
  EXPECT_EQ(result.json()["error"]["progress"], 0);
  // A time-out of 0 is a usage error, code 2, and does not mean waiting without limit. A scan that
  // runs out of time gives code 1.
  EXPECT_EQ(qevactl({"ai", "filter", "scan", "--timeout", "0"}).exit_code, 2);
}

}  // namespace
}  // namespace e2e
