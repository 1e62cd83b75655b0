/*
 * Sets up a board from the KOVRANE_SIM_* environment variables. The model goes first because it
 * resets the whole board, then the other settings are laid over it, and the state file is attached
 * last, with the names gathered on the way. A value that cannot be used is reported and skipped,
 * so a bad variable never stops the rest.
 */
#include "environment.hpp"

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "board.hpp"
#include "board_texts.hpp"
#include "message.hpp"
#include "number_text.hpp"
#include "requests.hpp"
#include "state_file.hpp"

namespace sim {
namespace {

const char* variable(const char* name) {
  const char* value = std::getenv(name);
  // A variable set to the empty text counts as unset, so callers handle one case and report
  // nothing for it.
  return (value != nullptr && *value != '\0') ? value : nullptr;
}

void cannot_read(std::string_view name, std::string_view text, std::string_view form) {
  say(std::string(name) + ": cannot read '" + std::string(text) + "' (" + std::string(form) +
      "); ignored");
}

// "0" or "1"; anything else is said and leaves the setting as it is.
template <typename Set>
void apply_switch(const char* name, Set set) {
  const char* text = variable(name);
  if (text == nullptr) return;
  // "0" is passed on as false, which differs from an unset variable: that one leaves the setting
  // untouched.
  const auto value = qeva::text::parse_integer<int>(text, 0, 1);
  if (!value) return cannot_read(name, text, "0 or 1");
  set(*value == 1);
}

// "code:result[:once]" entries separated by commas; an entry that cannot be read is said and
// skipped.
void apply_faults(Board& board, std::string_view list) {
  constexpr std::string_view kForm = "CODE:RESULT or CODE:RESULT:once, e.g. 0x1009:-1:once";
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    const std::string_view entry = list.substr(0, comma);
    // The rest of the list is cut off before the entry is checked, so the continue below still
    // moves forward. A trailing comma leaves an empty list and ends the loop without a message.
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    const std::size_t colon = entry.find(':');
    // In "0x1009:-1:once" the colons are at 6 and 9, giving code "0x1009", result "-1" (2
    // characters from 7) and mode "once". With no second colon the length computed below is huge,
    // and substr cuts it to the end of the entry.
    const std::size_t second = colon == std::string_view::npos ? colon : entry.find(':', colon + 1);
    const auto code = qeva::text::parse_integer<std::uint32_t>(entry.substr(0, colon));
    const auto result = qeva::text::parse_integer<std::int32_t>(
        colon == std::string_view::npos ? std::string_view{}
                                        : entry.substr(colon + 1, second - colon - 1));
    const std::string_view mode =
        second == std::string_view::npos ? std::string_view{} : entry.substr(second + 1);
    // Refuses codes without a request shape and the result 0, which handlers return for success. A
    // second colon must be followed by exactly "once", so "0x1009:-1:" is refused too.
    if (!code || request_shape(*code) == nullptr || !result || *result == 0 ||
        (second != std::string_view::npos && mode != "once")) {
      cannot_read("KOVRANE_SIM_FAIL", entry, kForm);
      continue;
    }
    board.fail(*code, *result, mode == "once" ? FailMode::Once : FailMode::Always);
  }
}

}  // namespace

void apply_environment(Board& board) {
  std::vector<std::string> new_board_variables;
  // The board's texts within the limits that its state file keeps (board_texts.hpp).
  const char* model = variable("KOVRANE_SIM_MODEL");
  // Must stay ahead of the other settings: reset also clears faults and restores openable and real
  // sleeping, so a later reset would undo them.
  if (model != nullptr) {
    if (const auto problem = model_text_problem(model))
      say("KOVRANE_SIM_MODEL " + *problem + "; ignored");
    else
      board.reset(model);
  }
  if (const char* firmware = variable("KOVRANE_SIM_FIRMWARE")) {
    if (const auto problem = firmware_text_problem(firmware)) {
      say("KOVRANE_SIM_FIRMWARE " + *problem + "; ignored");
    } else {
      board.set_firmware_version(firmware);
      new_board_variables.emplace_back("KOVRANE_SIM_FIRMWARE");
    }
  }
  apply_switch("KOVRANE_SIM_NO_NODE", [&](bool no_node) { board.set_openable(!no_node); });
  if (const char* inputs = variable("KOVRANE_SIM_DI")) {
    if (const auto word = qeva::text::parse_integer<std::uint32_t>(inputs)) {
      board.digital.inputs = *word;
      new_board_variables.emplace_back("KOVRANE_SIM_DI");
    } else {
      cannot_read("KOVRANE_SIM_DI", inputs, "a number from 0 to 0xffffffff, bit n for input n");
    }
  }
  if (const char* faults = variable("KOVRANE_SIM_FAIL")) {
    apply_faults(board, faults);
    new_board_variables.emplace_back("KOVRANE_SIM_FAIL");
  }
  apply_switch("KOVRANE_SIM_FAST_SLEEP", [&](bool fast) { board.set_fast_sleep(fast); });
  // Comes last so that the list of variables handed over is complete.
  if (const char* state = variable("KOVRANE_SIM_STATE"))
    board.keep_in(
        StateFile{state, variable("KOVRANE_SIM_MODEL") != nullptr, new_board_variables, false});
}

}  // namespace sim
