// Counters and alarm latches of the digital inputs: counter, alarm.
#include <algorithm>

#include "board.hpp"
#include "commands.hpp"
#include "failure.hpp"
#include "output.hpp"
#include "qevaapi.h"

namespace qevactl {
namespace {

// An empty action means show without changing anything. channel has a meaning only when
// all_channels is false.
struct Selection {
  bool all_channels = true;  // no channel given
  std::int32_t channel = 0;
  std::string action;
};

// "start, stop or clear".
std::string choices(const std::vector<std::string>& actions) {
  std::string text;
  // The separator goes before each item but the first, and the last one gets " or ". A single
  // action stands alone, as in "clear".
  for (std::size_t i = 0; i < actions.size(); ++i)
    text += (i == 0 ? "" : i + 1 == actions.size() ? " or " : ", ") + actions[i];
  return text;
}

// [CH] [ACTION], or ACTION alone with --all.
Selection select(const Board& board, std::string_view command,
                 const std::vector<std::string>& arguments, bool all,
                 const std::vector<std::string>& actions) {
  // With no arguments and no --all this default is returned unchanged: show every channel.
  Selection selection;
  if (all) {
    // --all is a request to act, so it is refused without an action; showing everything needs no
    // flag. The example in the message uses actions[0], so the list must not be empty.
    if (arguments.size() != 1)
      usage_error(std::string(command) + " --all needs an action (" + choices(actions) +
                  ") and no channel, e.g. '" + std::string(command) + " --all " + actions[0] + "'");
    selection.action = arguments[0];
  } else if (!arguments.empty()) {
    selection.all_channels = false;
    // Without --all the first word is taken as a channel, so an action for the whole board has to
    // come with --all.
    selection.channel = board.channel(arguments[0], Family::DigitalInputs);
    if (arguments.size() == 2) selection.action = arguments[1];
  }
  // Checked here, before the callers send any write. They can therefore treat an action that is
  // neither empty nor one of the names they compare with as the remaining allowed one, such as
  // "stop".
  if (!selection.action.empty() &&
      std::find(actions.begin(), actions.end(), selection.action) == actions.end()) {
    usage_error("unknown action '" + selection.action + "' (" + choices(actions) + ")");
  }
  return selection;
}

// Carries out the action, if there is one, then reads status and value back, so the table shows
// the counters as they are after the change.
void counters(const std::vector<std::string>& arguments, bool all) {
  Board board;
  board.require(Family::DigitalInputs);
  const Selection selection = select(board, "counter", arguments, all, {"start", "stop", "clear"});
  const auto total = static_cast<std::int32_t>(board.total(Family::DigitalInputs));
  if (selection.all_channels && !selection.action.empty()) {
    // One byte per channel: 1 to start, 0 to stop. For "clear" this vector holds zeros and just
    // its size is used.
    const std::vector<std::uint8_t> flags(static_cast<std::size_t>(total),
                                          selection.action == "start" ? 1 : 0);
    if (selection.action == "clear") {
      // Clearing passes a 1 for each channel, so the zeros in flags would not do.
      const std::vector<std::uint8_t> every(flags.size(), 1);
      check(CNT_ClearAll(board.handle(), total, every.data()), "CNT_ClearAll");
    } else {
      check(CNT_SetStatusAll(board.handle(), total, flags.data()), "CNT_SetStatusAll");
    }
  } else if (selection.action == "clear") {
    check(CNT_Clear(board.handle(), selection.channel), "CNT_Clear");
  } else if (!selection.action.empty()) {
    // The action here is "start" or "stop", since select() has refused anything else and "clear"
    // was handled above.
    check(CNT_SetStatus(board.handle(), selection.channel, selection.action == "start" ? 1 : 0),
          "CNT_SetStatus");
  }

  // One channel is treated as a list of length one starting at first, so the loop below serves
  // both cases. For channel 5 the vectors have one element, and n = 0 gives 5 + 0.
  std::int32_t first = selection.all_channels ? 0 : selection.channel;
  // Bytes rather than bool, because the library writes through data(), which std::vector<bool>
  // does not offer.
  std::vector<std::uint8_t> running(selection.all_channels ? static_cast<std::size_t>(total) : 1);
  std::vector<std::uint32_t> values(running.size());
  if (selection.all_channels) {
    check(CNT_GetStatusAll(board.handle(), total, running.data()), "CNT_GetStatusAll");
    check(CNT_GetValueAll(board.handle(), total, values.data()), "CNT_GetValueAll");
  } else {
    check(CNT_GetStatus(board.handle(), first, running.data()), "CNT_GetStatus");
    check(CNT_GetValue(board.handle(), first, values.data()), "CNT_GetValue");
  }
  Json channels = Json::array();
  Table table({"channel", "counting", "value"});
  for (std::size_t n = 0; n < values.size(); ++n) {
    const std::int32_t channel = first + static_cast<std::int32_t>(n);
    channels.push_back({{"channel", channel}, {"counting", running[n] != 0}, {"value", values[n]}});
    table.add({std::to_string(channel), running[n] != 0 ? "yes" : "no", std::to_string(values[n])});
  }
  report(Json{{"channels", channels}}, [&] { return table.text(); });
}

// Follows the same order as counters(): select, write, read back. "clear" is the one action, so
// the test for it covers each case where something is written.
void alarms(const std::vector<std::string>& arguments, bool all) {
  Board board;
  board.require(Family::DigitalInputs);
  const Selection selection = select(board, "alarm", arguments, all, {"clear"});
  const auto total = static_cast<std::int32_t>(board.total(Family::DigitalInputs));
  if (selection.action == "clear") {
    if (selection.all_channels) {
      // A 1 for each channel asks for its latch to be cleared.
      const std::vector<std::uint8_t> every(static_cast<std::size_t>(total), 1);
      check(ALM_SetLatchClearAll(board.handle(), total, every.data()), "ALM_SetLatchClearAll");
    } else {
      check(ALM_SetLatchClear(board.handle(), selection.channel), "ALM_SetLatchClear");
    }
  }
  std::int32_t first = selection.all_channels ? 0 : selection.channel;
  // Sized to what the call below fills: total bytes for the whole board, or a single byte for one
  // channel.
  std::vector<std::uint8_t> latches(selection.all_channels ? static_cast<std::size_t>(total) : 1);
  if (selection.all_channels)
    check(ALM_GetLatchStatusAll(board.handle(), total, latches.data()), "ALM_GetLatchStatusAll");
  else
    check(ALM_GetLatchStatus(board.handle(), first, latches.data()), "ALM_GetLatchStatus");
  Json channels = Json::array();
  Table table({"channel", "latched", "status"});
  for (std::size_t n = 0; n < latches.size(); ++n) {
    const std::int32_t channel = first + static_cast<std::int32_t>(n);
    // latched is the plain yes or no, true for a status other than 0, while status keeps the raw
    // byte for callers that need its exact value.
    channels.push_back(
        {{"channel", channel}, {"latched", latches[n] != 0}, {"status", latches[n]}});
    table.add({std::to_string(channel), latches[n] != 0 ? "yes" : "no", hex(latches[n], 2)});
  }
  report(Json{{"channels", channels}}, [&] { return table.text(); });
}

}  // namespace

void add_counter_commands(CLI::App& app) {
  // Static because the parser writes to these and the action reads them after this function has
  // returned.
  static std::vector<std::string> counter_arguments;
  static bool counter_all = false;
  auto* counter = app.add_subcommand(
      "counter", "Input counters: show all or CH; CH start|stop|clear; --all start|stop|clear");
  // The limit of two is enforced by the parser, so select() has to deal with lists of no more than
  // two words.
  counter->add_option("ARGS", counter_arguments, "[CH] [start|stop|clear]")->expected(0, 2);
  counter->add_flag("--all", counter_all, "Act on every channel");
  set_action(counter, [] { counters(counter_arguments, counter_all); });

  static std::vector<std::string> alarm_arguments;
  static bool alarm_all = false;
  auto* alarm = app.add_subcommand("alarm", "Alarm latches: show all or CH; CH clear; --all clear");
  alarm->add_option("ARGS", alarm_arguments, "[CH] [clear]")->expected(0, 2);
  alarm->add_flag("--all", alarm_all, "Act on every channel");
  set_action(alarm, [] { alarms(alarm_arguments, alarm_all); });
}

}  // namespace qevactl
