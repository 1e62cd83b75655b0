// Analog inputs: ai [CH], ai range, ai enable, ai filter, ai burnout, ai integration.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iostream>

#include "analog_codes.hpp"
#include "arguments.hpp"
#include "board.hpp"
#include "commands.hpp"
#include "failure.hpp"
#include "output.hpp"
#include "qevaapi.h"

namespace qevactl {
namespace {

// Reads the codes of `count` channels from `first` on. The whole board takes a single request; any
// other span takes one request per channel, which also serves readings() when the board has more
// inputs than one block of values holds.
std::vector<std::uint8_t> range_codes(const Board& board, std::int32_t first, std::size_t count) {
  std::vector<std::uint8_t> codes(count);
  // Both conditions matter: the request for all fills the buffer from channel 0, so it fits only a
  // span that starts there and covers every input.
  if (first == 0 && count == board.total(Family::AnalogInputs)) {
    check(AI_GetInputRangeAll(board.handle(), static_cast<int>(count), codes.data()),
          "AI_GetInputRangeAll");
  } else {
    for (std::size_t n = 0; n < count; ++n)
      check(AI_GetInputRange(board.handle(), first + static_cast<std::int32_t>(n), &codes[n]),
            "AI_GetInputRange");
  }
  return codes;
}

// A code missing from the range table gives null, which callers print as a value without a unit.
Json unit_json(std::uint8_t code) {
  const InputRange* range = input_range(code);
  return range != nullptr ? Json(range->unit) : Json(nullptr);
}

// Shows one channel, or all when the text is empty. Values and statuses come first, then the range
// codes, and the three vectors are joined by index, with `first` added to get the channel number.
void readings(const std::string& channel_text) {
  Board board;
  board.require(Family::AnalogInputs);
  std::vector<float> values;
  std::vector<std::uint8_t> statuses;
  std::int32_t first = 0;
  if (channel_text.empty()) {
    // One request carries at most QEVA_AI_BLOCK_SIZE values, so a larger board shows only its
    // first channels here; the others can be asked for by number.
    const auto count = static_cast<int>(
        std::min<std::uint32_t>(board.total(Family::AnalogInputs), QEVA_AI_BLOCK_SIZE));
    values.resize(static_cast<std::size_t>(count));
    statuses.resize(values.size());
    check(AI_GetFloatValues(board.handle(), count, values.data(), statuses.data()),
          "AI_GetFloatValues");
  } else {
    first = board.channel(channel_text, Family::AnalogInputs);
    values.resize(1);
    statuses.resize(1);
    check(AI_GetFloatValue(board.handle(), first, values.data(), statuses.data()),
          "AI_GetFloatValue");
  }
  const std::vector<std::uint8_t> codes = range_codes(board, first, values.size());
  Json channels = Json::array();
  Table table({"channel", "value", "status", "range"});
  for (std::size_t n = 0; n < values.size(); ++n) {
    const std::int32_t channel = first + static_cast<std::int32_t>(n);
    // Only status 0 makes the number meaningful. With any other, the JSON value is null and the
    // table shows "-" with the status name and number, so a stale or meaningless number is not
    // taken for a reading.
    const bool valid = statuses[n] == 0;
    const Json unit = unit_json(codes[n]);
    channels.push_back({{"channel", channel},
                        {"value", valid ? float_json(values[n]) : Json(nullptr)},
                        {"unit", unit},
                        {"status", statuses[n]},
                        {"status_name", reading_status_name(statuses[n])},
                        {"range", codes[n]}});
    std::string value = "-";
    // The unit is left out when the range code is unknown, rather than guessed.
    if (valid)
      value = float_text(values[n]) + (unit.is_null() ? "" : " " + unit.get<std::string>());
    table.add({std::to_string(channel), value,
               valid ? reading_status_name(statuses[n])
                     : "no reading: " + reading_status_name(statuses[n]) + " (" +
                           std::to_string(statuses[n]) + ")",
               input_range_text(codes[n])});
  }
  report(Json{{"channels", channels}}, [&] { return table.text(); });
}

// Accepts any byte, including codes the range table does not list; whether the board takes such a
// code is left to the library call.
std::uint8_t range_argument(const std::string& text) {
  return static_cast<std::uint8_t>(number_argument(text, "CODE", 0, 255));
}

// Sets the range of one channel, of all, or of none, then reads back and shows the channels
// concerned. An empty text means the argument was not given, so a channel without a code is only
// shown.
void ranges(const std::string& channel_text, const std::string& code_text, bool all) {
  Board board;
  board.require(Family::AnalogInputs);
  const auto total = static_cast<int>(board.total(Family::AnalogInputs));
  std::int32_t first = 0;
  auto count = static_cast<std::size_t>(total);
  // With --all the CODE is the first positional, so it arrives as channel_text: "--all 8" gives
  // channel_text "8" and an empty code_text. A second positional would make its meaning unclear
  // and is refused.
  if (all) {
    if (channel_text.empty() || !code_text.empty())
      usage_error("ai range --all takes the CODE alone");
    const std::vector<std::uint8_t> codes(count, range_argument(channel_text));
    check(AI_SetInputRangeAll(board.handle(), total, codes.data()), "AI_SetInputRangeAll");
  } else if (!channel_text.empty()) {
    first = board.channel(channel_text, Family::AnalogInputs);
    count = 1;
    if (!code_text.empty())
      check(AI_SetInputRange(board.handle(), first, range_argument(code_text)), "AI_SetInputRange");
  }
  // Read from the board after any setting, so what is shown is what the board now answers, not an
  // echo of the argument.
  const std::vector<std::uint8_t> codes = range_codes(board, first, count);
  Json channels = Json::array();
  Table table({"channel", "range"});
  for (std::size_t n = 0; n < codes.size(); ++n) {
    const std::int32_t channel = first + static_cast<std::int32_t>(n);
    // Null for a code outside the table; the name and unit are then null in the JSON, while the
    // number itself is still given.
    const InputRange* range = input_range(codes[n]);
    channels.push_back({{"channel", channel},
                        {"range", codes[n]},
                        {"range_name", range != nullptr ? Json(range->name) : Json(nullptr)},
                        {"unit", unit_json(codes[n])}});
    table.add({std::to_string(channel), input_range_text(codes[n])});
  }
  report(Json{{"channels", channels}}, [&] { return table.text(); });
}

// Sets the mask if one is given, then shows the mask the board answers, bit by bit.
void enabled(const std::string& mask_text) {
  Board board;
  board.require(Family::AnalogInputs);
  // The mask is one byte, so at most eight channels can be shown or set through it.
  const auto total = std::min<std::uint32_t>(board.total(Family::AnalogInputs), 8);
  if (!mask_text.empty()) {
    // The limit refuses bits for channels the board lacks: four inputs allow up to (1 << 4) - 1 =
    // 15, eight allow up to 255.
    const auto mask = static_cast<std::uint8_t>(
        number_argument(mask_text, "MASK", 0, (1 << total) - 1, " on the " + board.model()));
    check(AI_SetChannelEnabled(board.handle(), mask), "AI_SetChannelEnabled");
  }
  std::uint8_t mask = 0;
  check(AI_GetChannelEnabled(board.handle(), &mask), "AI_GetChannelEnabled");
  std::vector<bool> channels;
  // Bit n stands for channel n, so a mask of 0x05 lists channels 0 and 2 as on.
  for (std::uint32_t n = 0; n < total; ++n) channels.push_back(((mask >> n) & 1U) != 0);
  report(Json{{"mask", mask}, {"channels", channels}}, [&] {
    std::string text = "enabled mask  " + hex(mask, 2) + "\n";
    for (std::size_t n = 0; n < channels.size(); ++n)
      text += "  channel " + std::to_string(n) + "  " + on_off(channels[n]) + "\n";
    return text;
  });
}

// Shared by filter() and filter_set(), so both report the same form. The enable byte is shown as a
// number because setting it accepts any byte, not just 0 and 1.
void show_filter(int handle) {
  std::uint8_t enable = 0;
  int rate = 0;
  check(AI_GetAutoFilterEnabled(handle, &enable, &rate), "AI_GetAutoFilterEnabled");
  report(Json{{"enabled", enable}, {"rate", rate}}, [&] {
    return "auto filter  enable byte " + std::to_string(enable) + ", rate " + std::to_string(rate) +
           "\n";
  });
}

void filter() {
  Board board;
  board.require(Family::AnalogInputs);
  show_filter(board.handle());
}

void filter_set(const std::string& enable_text, const std::string& rate_text) {
  Board board;
  board.require(Family::AnalogInputs);
  // Both arguments are read before the request, so a wrong RATE changes nothing on the board.
  const auto enable = static_cast<std::uint8_t>(number_argument(enable_text, "ENABLE", 0, 255));
  const auto rate = static_cast<int>(number_argument(rate_text, "RATE", 1, 9));
  check(AI_SetAutoFilterEnabled(board.handle(), enable, rate), "AI_SetAutoFilterEnabled");
  show_filter(board.handle());
}

// The scan run here rather than by AI_ScanAutoFilterRate, which polls without a limit: the same
// requests (start, progress once a second until 100, sample rate), with progress on standard
// error and a time-out. Time is counted in the seconds slept as well as by the clock, so a scan
// whose progress stalls ends after `timeout` seconds either way.
void filter_scan(double timeout) {
  Board board;
  board.require(Family::AnalogInputs);
  check(AI_SetAutoFilter(board.handle()), "AI_SetAutoFilter");
  // On a terminal the progress is redrawn on one line; in a file or pipe each change gets a line
  // of its own.
  const bool terminal = ::isatty(STDERR_FILENO) == 1;
  const auto start = std::chrono::steady_clock::now();
  unsigned slept = 0;
  int progress = 0;
  // No progress has this value, so the first answer is printed even when it is 0.
  int shown = -1;
  for (;;) {
    check(AI_GetAutoFilterProgress(board.handle(), &progress), "AI_GetAutoFilterProgress");
    if (progress != shown) {
      // The escape sequence erases the rest of the line, so a shorter text leaves no characters of
      // a longer one behind.
      std::cerr << (terminal ? "\r" : "") << "ai filter scan: " << progress << "%"
                << (terminal ? "\x1b[K" : "\n") << std::flush;
      shown = progress;
    }
    // Tested before the time-out, so a scan found complete at the last poll still counts as
    // finished.
    if (progress >= 100) break;
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // With a timeout of 2.5 s and prompt answers, the polls after 0, 1 and 2 sleeps go on; the one
    // after the third sleep ends the scan and reports 3 s. There is always at least one poll.
    if (std::max(elapsed, static_cast<double>(slept)) >= timeout) {
      // Ends the redrawn line, so that the error message starts on a new one.
      if (terminal) std::cerr << "\n";
      throw Failure(kExitRefused,
                    "ai filter scan: no result within " + std::to_string(slept) + " s (progress " +
                        std::to_string(progress) + "%); see --timeout",
                    Json{{"function", "AI_GetAutoFilterProgress"}, {"progress", progress}});
    }
    ::sleep(1);
    ++slept;
  }
  if (terminal) std::cerr << "\n";
  // Asked for only after progress has reached 100, as the rate is the result of the scan.
  int sample_rate = 0;
  check(AI_GetAutoFilterSampleRate(board.handle(), &sample_rate), "AI_GetAutoFilterSampleRate");
  report(Json{{"sample_rate", sample_rate}},
         [&] { return "sample rate  " + std::to_string(sample_rate) + "\n"; });
}

// Sends only the start request and does not wait; filter_progress() can follow the scan from later
// commands.
void filter_start() {
  Board board;
  board.require(Family::AnalogInputs);
  check(AI_SetAutoFilter(board.handle()), "AI_SetAutoFilter");
  report(Json{{"started", true}}, [] { return "auto filter scan started\n"; });
}

void filter_progress() {
  Board board;
  board.require(Family::AnalogInputs);
  int progress = 0;
  check(AI_GetAutoFilterProgress(board.handle(), &progress), "AI_GetAutoFilterProgress");
  // sample_rate is present from the start as null, so a reader of the JSON can tell an unfinished
  // scan without testing for the key.
  Json document{{"progress", progress}, {"sample_rate", nullptr}};
  if (progress >= 100) {
    int sample_rate = 0;
    check(AI_GetAutoFilterSampleRate(board.handle(), &sample_rate), "AI_GetAutoFilterSampleRate");
    document["sample_rate"] = sample_rate;
  }
  report(document, [&] {
    std::string text = "progress     " + std::to_string(progress) + "%\n";
    // Takes the rate from the document, so text and JSON cannot disagree on whether the scan has
    // finished.
    if (!document["sample_rate"].is_null())
      text += "sample rate  " + std::to_string(document["sample_rate"].get<int>()) + "\n";
    return text;
  });
}

// Sets whichever of the two options was given, then shows both as the board answers them.
void burnout(const std::string& detect_text, const std::string& value_text) {
  Board board;
  board.require(Family::AnalogInputs);
  // Both checked before either is set.
  const auto detect =
      detect_text.empty() ? std::int64_t{-1} : number_argument(detect_text, "--detect", 0, 1);
  const auto value =
      value_text.empty() ? std::int64_t{-1} : number_argument(value_text, "--value", 0, 255);
  // -1 stands for "not given": it lies outside both ranges, so an explicit 0 is still sent. With
  // --detect 1 alone, the burnout value stays as it was.
  if (detect >= 0)
    check(AI_SetBurnoutDetect(board.handle(), static_cast<std::uint8_t>(detect)),
          "AI_SetBurnoutDetect");
  if (value >= 0)
    check(AI_SetBurnoutValue(board.handle(), static_cast<std::uint8_t>(value)),
          "AI_SetBurnoutValue");
  std::uint8_t detecting = 0;
  std::uint8_t burnout_value = 0;
  check(AI_GetBurnoutDetect(board.handle(), &detecting), "AI_GetBurnoutDetect");
  check(AI_GetBurnoutValue(board.handle(), &burnout_value), "AI_GetBurnoutValue");
  report(Json{{"detect", detecting != 0}, {"value", burnout_value}}, [&] {
    return "burnout detect  " + on_off(detecting != 0) + "\nburnout value   " +
           std::to_string(burnout_value) + "\n";
  });
}

void integration(const std::string& mode_text) {
  Board board;
  board.require(Family::AnalogInputs);
  if (!mode_text.empty()) {
    const auto mode = static_cast<std::uint8_t>(number_argument(mode_text, "MODE", 0, 255));
    // 0xA0 is bits 7 and 5, and any other bit set is refused: 0x30 leaves 0x10 after the masking
    // and fails, while 0x20 leaves 0 and passes.
    if ((mode & ~0xA0) != 0)
      usage_error(
          "MODE must be 0x00, 0x20, 0x80 or 0xa0 (the integration mode bits 7 and 5), "
          "not '" +
          mode_text + "'");
    check(AI_SetIntegrationMode(board.handle(), mode), "AI_SetIntegrationMode");
  }
  // Read back even after a setting, so the line shows the mode the board reports.
  std::uint8_t mode = 0;
  check(AI_GetIntegrationMode(board.handle(), &mode), "AI_GetIntegrationMode");
  report(Json{{"mode", mode}},
         [&] { return "integration mode  " + integration_mode_text(mode) + "\n"; });
}

}  // namespace

// Builds the ai command tree. CLI11 writes each argument through a reference, and the actions read
// it after this function has returned, so the variables are static; that also lets the lambdas use
// them without a capture. Because of this the function is meant to be called for one app only: a
// second would share the same variables.
void add_analog_commands(CLI::App& app) {
  auto* ai = app.add_subcommand("ai", "Analog readings with their status, or an analog setting");
  static std::string channel;
  ai->add_option("CH", channel, "Show this channel only");
  // The final true is passed for ai and filter, the two commands here that show something
  // themselves and also have subcommands.
  set_action(
      ai, [] { readings(channel); }, true);

  auto* range = ai->add_subcommand(
      "range", "Input range codes: show all or CH, set CH CODE, or --all CODE. Codes: " +
                   input_range_list());
  static std::string range_channel;
  static std::string range_code;
  static bool range_all = false;
  // CLI11 fills CH first, so with this flag the code ends up in range_channel; ranges() expects
  // that.
  range->add_option("CH", range_channel, "Channel, from 0");
  range->add_option("CODE", range_code, "New range code (see above)");
  range->add_flag("--all", range_all, "Set every channel to CODE (given alone)");
  set_action(range, [] { ranges(range_channel, range_code, range_all); });

  auto* enable = ai->add_subcommand("enable", "The channel enable mask: show it, or set MASK");
  static std::string mask;
  enable->add_option("MASK", mask, "Bit n enables channel n");
  set_action(enable, [] { enabled(mask); });

  auto* auto_filter = ai->add_subcommand(
      "filter", "The auto filter: show enable byte and rate; set, scan, start, progress");
  set_action(auto_filter, filter, true);
  auto* set = auto_filter->add_subcommand("set", "Set the enable byte and the rate (1-9)");
  static std::string filter_enable;
  static std::string filter_rate;
  set->add_option("ENABLE", filter_enable, "Enable byte")->required();
  set->add_option("RATE", filter_rate, "Filter rate, 1 to 9")->required();
  set_action(set, [] { filter_set(filter_enable, filter_rate); });
  auto* scan = auto_filter->add_subcommand(
      "scan", "Run a whole scan, its progress on standard error, and show the sample rate");
  // Text like the other arguments, so the default passes through the same parsing and range check
  // as a value typed by the user.
  static std::string timeout_text = "60";
  scan->add_option("--timeout", timeout_text, "Seconds to wait for the scan (1 to 3600)")
      ->capture_default_str();
  // The time-out is parsed when the action runs, before filter_scan opens the board, so a wrong
  // value starts no scan.
  set_action(scan, [] { filter_scan(seconds_argument(timeout_text, "--timeout", 1, 3600)); });
  set_action(auto_filter->add_subcommand("start", "Start a scan and return at once"), filter_start);
  set_action(auto_filter->add_subcommand(
                 "progress", "Show a scan's progress, and its sample rate once at 100%"),
             filter_progress);

  auto* burnout_command = ai->add_subcommand(
      "burnout", "Burnout detection and value: show them, or set with --detect/--value");
  static std::string detect;
  static std::string value;
  burnout_command->add_option("--detect", detect, "0 (off) or 1 (on)");
  burnout_command->add_option("--value", value, "Burnout value byte");
  set_action(burnout_command, [] { burnout(detect, value); });

  auto* integration_command = ai->add_subcommand(
      "integration", "Integration mode (bits 7 and 5 of the configuration byte): show, or set");
  static std::string mode;
  integration_command->add_option("MODE", mode, "New mode: 0x00, 0x20, 0x80 or 0xa0");
  set_action(integration_command, [] { integration(mode); });
}

}  // namespace qevactl
