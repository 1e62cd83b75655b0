// Analog inputs: ai [CH], ai range, ai enable, ai filter, ai burnout, ai integration.
#include <array>
#include <cstdio>

#include "common.hpp"

namespace qevactl {
namespace {

std::string number(double value) {
  std::array<char, 32> text{};
  std::snprintf(text.data(), text.size(), "%.7g", value);
  return text.data();
}

void readings(const std::string& channel_text) {
  Board board;
  std::vector<float> values;
  std::vector<std::uint8_t> statuses;
  std::int32_t first = 0;
  if (channel_text.empty()) {
    if (board.ai_total() == 0) board.check_ai(0);
    const auto count =
        static_cast<int>(std::min<std::uint32_t>(board.ai_total(), QEVA_AI_BLOCK_SIZE));
    values.resize(static_cast<std::size_t>(count));
    statuses.resize(values.size());
    check(AI_GetFloatValues(board.handle(), count, values.data(), statuses.data()),
          "AI_GetFloatValues");
  } else {
    first = channel_argument(channel_text, board, &Board::check_ai);
    values.resize(1);
    statuses.resize(1);
    check(AI_GetFloatValue(board.handle(), first, values.data(), statuses.data()),
          "AI_GetFloatValue");
  }
  Json channels = Json::array();
  Table table({"channel", "value", "status"});
  for (std::size_t n = 0; n < values.size(); ++n) {
    const std::int32_t channel = first + static_cast<std::int32_t>(n);
    const bool valid = statuses[n] == 0;
    channels.push_back({{"channel", channel},
                        {"value", valid ? Json(static_cast<double>(values[n])) : Json(nullptr)},
                        {"status", statuses[n]}});
    table.add({std::to_string(channel), valid ? number(values[n]) : "-",
               valid ? "ok" : "no reading (" + std::to_string(statuses[n]) + ")"});
  }
  report(Json{{"channels", channels}}, [&] { return table.text(); });
}

void ranges(const std::string& channel_text, const std::string& code_text, bool all) {
  Board board;
  const auto total = static_cast<int>(board.ai_total());
  if (all) {
    const std::string& text = code_text.empty() ? channel_text : code_text;
    if (text.empty() || !code_text.empty()) usage_error("ai range --all takes the CODE alone");
    if (total == 0) board.check_ai(0);
    const std::vector<std::uint8_t> codes(
        static_cast<std::size_t>(total),
        static_cast<std::uint8_t>(parse_integer(text, "CODE", 0, 255)));
    check(AI_SetInputRangeAll(board.handle(), total, codes.data()), "AI_SetInputRangeAll");
  }
  std::int32_t first = 0;
  std::vector<std::uint8_t> codes;
  if (channel_text.empty() || all) {
    codes.resize(static_cast<std::size_t>(total));
    check(AI_GetInputRangeAll(board.handle(), total, codes.data()), "AI_GetInputRangeAll");
  } else {
    first = channel_argument(channel_text, board, &Board::check_ai);
    if (!code_text.empty()) {
      const auto code = static_cast<std::uint8_t>(parse_integer(code_text, "CODE", 0, 255));
      check(AI_SetInputRange(board.handle(), first, code), "AI_SetInputRange");
    }
    codes.resize(1);
    check(AI_GetInputRange(board.handle(), first, codes.data()), "AI_GetInputRange");
  }
  Json channels = Json::array();
  Table table({"channel", "range"});
  for (std::size_t n = 0; n < codes.size(); ++n) {
    const std::int32_t channel = first + static_cast<std::int32_t>(n);
    channels.push_back({{"channel", channel}, {"range", codes[n]}});
    table.add({std::to_string(channel), std::to_string(codes[n])});
  }
  report(Json{{"channels", channels}}, [&] { return table.text(); });
}

void enabled(const std::string& mask_text) {
  Board board;
  if (!mask_text.empty()) {
    const auto mask = static_cast<std::uint8_t>(parse_integer(mask_text, "MASK", 0, 255));
    check(AI_SetChannelEnabled(board.handle(), mask), "AI_SetChannelEnabled");
  }
  std::uint8_t mask = 0;
  check(AI_GetChannelEnabled(board.handle(), &mask), "AI_GetChannelEnabled");
  std::vector<bool> channels;
  for (std::uint32_t n = 0; n < std::min<std::uint32_t>(board.ai_total(), 8); ++n)
    channels.push_back(((mask >> n) & 1U) != 0);
  report(Json{{"mask", mask}, {"channels", channels}}, [&] {
    std::string text = "enabled mask  " + hex(mask, 2) + "\n";
    for (std::size_t n = 0; n < channels.size(); ++n)
      text += "  channel " + std::to_string(n) + "  " + on_off(channels[n]) + "\n";
    return text;
  });
}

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
  show_filter(board.handle());
}

void filter_set(const std::string& enable_text, const std::string& rate_text) {
  Board board;
  const auto enable = static_cast<std::uint8_t>(parse_integer(enable_text, "ENABLE", 0, 255));
  const auto rate = static_cast<int>(parse_integer(rate_text, "RATE", 1, 9));
  check(AI_SetAutoFilterEnabled(board.handle(), enable, rate), "AI_SetAutoFilterEnabled");
  show_filter(board.handle());
}

void filter_scan() {
  Board board;
  int sample_rate = 0;
  check(AI_ScanAutoFilterRate(board.handle(), &sample_rate), "AI_ScanAutoFilterRate");
  report(Json{{"sample_rate", sample_rate}},
         [&] { return "sample rate  " + std::to_string(sample_rate) + "\n"; });
}

void filter_start() {
  Board board;
  check(AI_SetAutoFilter(board.handle()), "AI_SetAutoFilter");
  report(Json{{"started", true}}, [] { return "auto filter scan started\n"; });
}

void filter_progress() {
  Board board;
  int progress = 0;
  check(AI_GetAutoFilterProgress(board.handle(), &progress), "AI_GetAutoFilterProgress");
  Json document{{"progress", progress}, {"sample_rate", nullptr}};
  if (progress >= 100) {
    int sample_rate = 0;
    check(AI_GetAutoFilterSampleRate(board.handle(), &sample_rate), "AI_GetAutoFilterSampleRate");
    document["sample_rate"] = sample_rate;
  }
  report(document, [&] {
    std::string text = "progress     " + std::to_string(progress) + "%\n";
    if (!document["sample_rate"].is_null())
      text += "sample rate  " + std::to_string(document["sample_rate"].get<int>()) + "\n";
    return text;
  });
}

void burnout(const std::string& detect_text, const std::string& value_text) {
  Board board;
  if (!detect_text.empty()) {
    const auto detect = static_cast<std::uint8_t>(parse_integer(detect_text, "--detect", 0, 1));
    check(AI_SetBurnoutDetect(board.handle(), detect), "AI_SetBurnoutDetect");
  }
  if (!value_text.empty()) {
    const auto value = static_cast<std::uint8_t>(parse_integer(value_text, "--value", 0, 255));
    check(AI_SetBurnoutValue(board.handle(), value), "AI_SetBurnoutValue");
  }
  std::uint8_t detect = 0;
  std::uint8_t value = 0;
  check(AI_GetBurnoutDetect(board.handle(), &detect), "AI_GetBurnoutDetect");
  check(AI_GetBurnoutValue(board.handle(), &value), "AI_GetBurnoutValue");
  report(Json{{"detect", detect}, {"value", value}}, [&] {
    return "burnout detect  " + std::to_string(detect) + "\nburnout value   " +
           std::to_string(value) + "\n";
  });
}

void integration(const std::string& mode_text) {
  Board board;
  if (!mode_text.empty()) {
    const auto mode = static_cast<std::uint8_t>(parse_integer(mode_text, "MODE", 0, 255));
    if ((mode & ~0xA0) != 0)
      usage_error("MODE " + mode_text + " has bits outside the integration mode bits 0xa0");
    check(AI_SetIntegrationMode(board.handle(), mode), "AI_SetIntegrationMode");
  }
  std::uint8_t mode = 0;
  check(AI_GetIntegrationMode(board.handle(), &mode), "AI_GetIntegrationMode");
  report(Json{{"mode", mode}},
         [&] { return "integration mode  " + hex(mode, 2) + " (bits 0xa0)\n"; });
}

}  // namespace

void add_analog_commands(CLI::App& app) {
  auto* ai = app.add_subcommand("ai", "Analog readings with their status, or an analog setting");
  static std::string channel;
  ai->add_option("CH", channel, "Show this channel only");
  set_action(
      ai, [] { readings(channel); }, true);

  auto* range =
      ai->add_subcommand("range", "Input range codes: show all or CH, set CH CODE, or --all CODE");
  static std::string range_channel;
  static std::string range_code;
  static bool range_all = false;
  range->add_option("CH", range_channel, "Channel, from 0");
  range->add_option("CODE", range_code, "New range code (the board's)");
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
  set_action(auto_filter->add_subcommand("scan", "Run a whole scan and show the sample rate"),
             filter_scan);
  set_action(auto_filter->add_subcommand("start", "Start a scan and return at once"), filter_start);
  set_action(auto_filter->add_subcommand(
                 "progress", "Show a scan's progress, and its sample rate once at 100%"),
             filter_progress);

  auto* burnout_command = ai->add_subcommand(
      "burnout", "Burnout detection and value: show them, or set with --detect/--value");
  static std::string detect;
  static std::string value;
  burnout_command->add_option("--detect", detect, "0 or 1");
  burnout_command->add_option("--value", value, "Burnout value byte");
  set_action(burnout_command, [] { burnout(detect, value); });

  auto* integration_command = ai->add_subcommand(
      "integration", "Integration mode (bits 0xa0 of the configuration byte): show, or set");
  static std::string mode;
  integration_command->add_option("MODE", mode, "New mode: 0x00, 0x20, 0x80 or 0xa0");
  set_action(integration_command, [] { integration(mode); });
}

}  // namespace qevactl
