// Digital values: di [CH], do [CH], do set, do toggle, do write.
//
// The value word's first set holds the inputs and its second the outputs.
#include <algorithm>
#include <map>

#include "arguments.hpp"
#include "board.hpp"
#include "commands.hpp"
#include "failure.hpp"
#include "options.hpp"
#include "output.hpp"
#include "qevaapi.h"

namespace qevactl {
namespace {

// Bit n of each word is the level of channel n on that side.
struct Values {
  std::uint32_t inputs = 0;
  std::uint32_t outputs = 0;
};

// One request brings both words, so callers pick the side they need from the result, with
// word_of() or directly.
Values read_values(const Board& board) {
  Values values;
  check(DIO_GetValues(board.handle(), static_cast<std::int32_t>(board.total(Family::DigitalInputs)),
                      static_cast<std::int32_t>(board.total(Family::DigitalOutputs)),
                      &values.inputs, &values.outputs),
        "DIO_GetValues");
  return values;
}

std::uint32_t word_of(const Values& values, Family family) {
  return family == Family::DigitalInputs ? values.inputs : values.outputs;
}

// All channels, or the one in `channel_text`; `value_only` prints the levels alone, for scripts.
void show(const Board& board, Family family, const std::string& channel_text, bool value_only) {
  board.require(family);
  // -1 stands for all channels. The channel text is checked before the values are read, so a bad
  // one costs no request.
  const std::int32_t one = channel_text.empty() ? -1 : board.channel(channel_text, family);
  const std::uint32_t word = word_of(read_values(board), family);
  // One entry per channel, indexed by channel number: word 0x5 on four channels gives 1 0 1 0.
  const std::vector<int> states = bits(word, board.total(family));
  const std::string kind = family == Family::DigitalInputs ? "input" : "output";
  if (one >= 0) {
    const int state = states[static_cast<std::size_t>(one)];
    // --json wins over --value: with both given the full document is reported.
    if (value_only && !options().json) return print(std::to_string(state) + "\n");
    return report(Json{{"channel", one}, {"value", state}}, [&] {
      Table table({"channel", kind});
      table.add({std::to_string(one), std::to_string(state)});
      return table.text();
    });
  }
  if (value_only && !options().json) {
    std::string line;
    for (const int state : states) line += (line.empty() ? "" : " ") + std::to_string(state);
    return print(line + "\n");
  }
  report(Json{{"word", word}, {"channels", states}}, [&] {
    Table table({"channel", kind});
    for (std::size_t n = 0; n < states.size(); ++n)
      table.add({std::to_string(n), std::to_string(states[n])});
    return table.text();
  });
}

// `do set CH VALUE`, or any number of CH=VALUE: every argument checked before the first request.
constexpr std::string_view kSetForm = "do set takes CH VALUE, or CH=VALUE for each output";

std::map<std::int32_t, std::uint8_t> assignments(const Board& board,
                                                 const std::vector<std::string>& arguments) {
  // One argument with '=' makes the whole list CH=VALUE. "3=1 4" is therefore refused at "4" and
  // not read as a mixture.
  const auto has_equals = [](const std::string& argument) {
    return argument.find('=') != std::string::npos;
  };
  std::vector<std::pair<std::string, std::string>> pairs;
  if (std::none_of(arguments.begin(), arguments.end(), has_equals)) {
    // Without '=' the arguments are one CH VALUE pair, so a wrong count names them all.
    if (arguments.size() != 2) {
      std::string given;
      for (const std::string& argument : arguments) given += (given.empty() ? "" : " ") + argument;
      usage_error(std::string(kSetForm) + ", not '" + given + "'");
    }
    pairs.emplace_back(arguments[0], arguments[1]);
  } else {
    for (const std::string& argument : arguments) {
      // Splits at the first '=': "3=1" gives "3" and "1". Anything after a second '=' stays in the
      // value text and goes to number_argument with it.
      const std::size_t equals = argument.find('=');
      if (equals == std::string::npos)
        usage_error(std::string(kSetForm) + ": '" + argument + "' has no '='");
      pairs.emplace_back(argument.substr(0, equals), argument.substr(equals + 1));
    }
  }
  // A map orders the outputs by number, so "3=1 0=1" sets output 0 before output 3 whatever order
  // they were typed in.
  std::map<std::int32_t, std::uint8_t> values;
  for (const auto& [channel_text, value_text] : pairs) {
    const std::int32_t channel = board.channel(channel_text, Family::DigitalOutputs);
    const auto value = static_cast<std::uint8_t>(number_argument(value_text, "VALUE", 0, 1));
    // emplace keeps the existing entry and returns false for a repeated channel, so "3=1 3=0" is
    // refused instead of one value silently winning.
    if (!values.emplace(channel, value).second)
      usage_error("output " + std::to_string(channel) + " is given more than once");
  }
  return values;
}

// One request per output, so that a change another process makes meanwhile to another output
// is kept; a refusal names the outputs already set.
void set_outputs(const std::vector<std::string>& arguments) {
  // Comes before the board is opened, so a bare "do set" is answered with the usage even when no
  // board can be reached.
  if (arguments.empty()) usage_error(std::string(kSetForm) + ", e.g. 'do set 3 1'");
  Board board;
  board.require(Family::DigitalOutputs);
  std::string done;
  for (const auto& [channel, value] : assignments(board, arguments)) {
    // check() is not used because the message must also carry the progress so far. If output 2 is
    // refused after 0 and 1, it begins "output 2 (outputs set before it: 0, 1)".
    const int status = DO_SetValue(board.handle(), channel, value);
    if (status != 0)
      throw refusal(status, "DO_SetValue",
                    "output " + std::to_string(channel) +
                        (done.empty() ? "" : " (outputs set before it: " + done + ")"));
    done += (done.empty() ? "" : ", ") + std::to_string(channel);
  }
  show(board, Family::DigitalOutputs, "", false);
}

// Writes just the one output, so the others are not sent back from a value read earlier.
void toggle_output(const std::string& channel_text) {
  Board board;
  const std::int32_t channel = board.channel(channel_text, Family::DigitalOutputs);
  const std::uint32_t outputs = read_values(board).outputs;
  // With outputs 0x5, channel 2 has its bit set and is written as 0, while channel 1 has it clear
  // and is written as 1.
  check(DO_SetValue(board.handle(), channel, ((outputs >> channel) & 1U) == 0 ? 1 : 0),
        "DO_SetValue");
  show(board, Family::DigitalOutputs, "", false);
}

// Without a mask every output takes its bit of WORD; with one only the outputs in the mask do
// (the others are read first and written back as they were).
void write_outputs(const std::string& word_text, const std::string& mask_text) {
  Board board;
  board.require(Family::DigitalOutputs);
  // A mask with one bit per output: 4 outputs give 0xF. The shift is done in 64 bits because 32
  // outputs would shift a 32-bit 1 by its full width, which is undefined.
  const std::int64_t all = (std::int64_t{1} << board.total(Family::DigitalOutputs)) - 1;
  const std::string where = " on the " + board.model();
  // Limiting the number to this mask refuses bits beyond the last output and makes the cast to 32
  // bits exact.
  const auto word = static_cast<std::uint32_t>(number_argument(word_text, "WORD", 0, all, where));
  const auto mask =
      mask_text.empty()
          ? static_cast<std::uint32_t>(all)
          : static_cast<std::uint32_t>(number_argument(mask_text, "--mask", 0, all, where));
  std::uint32_t outputs = word;
  // With outputs 0x3, mask 0x6 and word 0x4, the kept part is 0x1 and the new part 0x4, so 0x5 is
  // written. Bits of WORD outside the mask are ignored. A full mask needs no read, as nothing
  // would be kept.
  if (mask != all) outputs = (read_values(board).outputs & ~mask) | (word & mask);
  // The outputs go in the second word. The first belongs to the inputs and is passed as 0.
  check(DO_SetValues(board.handle(), 0, outputs), "DO_SetValues");
  show(board, Family::DigitalOutputs, "", false);
}

}  // namespace

void add_digital_commands(CLI::App& app) {
  // Static for the actions, which run after this function has returned. The same flag is bound to
  // di and do, so each of them sees it.
  static bool value_only = false;
  const char* value_help = "Print the levels alone (0 or 1, separated by blanks), for scripts";

  auto* di = app.add_subcommand("di", "Show the digital inputs, or input CH");
  static std::string input;
  di->add_option("CH", input, "Input channel, from 0");
  di->add_flag("--value", value_only, value_help);
  set_action(di, [] {
    // The board is opened inside the action, so adding and parsing the commands does not touch it.
    Board board;
    show(board, Family::DigitalInputs, input, value_only);
  });

  auto* outputs = app.add_subcommand("do", "Show the digital outputs or output CH, or set them");
  static std::string output;
  outputs->add_option("CH", output, "Output channel, from 0");
  outputs->add_flag("--value", value_only, value_help);
  set_action(
      outputs,
      [] {
        Board board;
        show(board, Family::DigitalOutputs, output, value_only);
      },
      true);

  auto* set = outputs->add_subcommand("set", "Set outputs: CH VALUE, or CH=VALUE for each");
  static std::vector<std::string> assignments_text;
  // Not marked as required: an empty list reaches set_outputs(), whose message shows both forms
  // and an example.
  set->add_option("ASSIGNMENTS", assignments_text, "CH VALUE, or CH=VALUE ... (VALUE 0 or 1)");
  set_action(set, [] { set_outputs(assignments_text); });

  auto* toggle = outputs->add_subcommand("toggle", "Invert output CH");
  static std::string toggle_channel;
  toggle->add_option("CH", toggle_channel, "Output channel, from 0")->required();
  set_action(toggle, [] { toggle_output(toggle_channel); });

  auto* write = outputs->add_subcommand("write", "Write all outputs at once, or those in --mask");
  static std::string word;
  // Left empty when --mask is absent, which write_outputs() takes as all outputs.
  static std::string mask;
  write->add_option("WORD", word, "Bit n for output n, e.g. 0x5")->required();
  write->add_option("--mask", mask, "Only the outputs whose bit is set here change");
  set_action(write, [] { write_outputs(word, mask); });
}

}  // namespace qevactl
