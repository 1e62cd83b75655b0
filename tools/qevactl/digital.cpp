// Digital values: di, do, do set, do write.
//
// The value word's first set holds the inputs and its second the outputs.
#include "common.hpp"

namespace qevactl {
namespace {

struct Values {
  std::uint32_t inputs = 0;
  std::uint32_t outputs = 0;
};

Values read_values(const Board& board) {
  Values values;
  check(DIO_GetValues(board.handle(), static_cast<std::int32_t>(board.di_total()),
                      static_cast<std::int32_t>(board.do_total()), &values.inputs, &values.outputs),
        "DIO_GetValues");
  return values;
}

void show(std::string_view kind, std::uint32_t word, std::uint32_t count) {
  const std::vector<int> states = bits(word, count);
  report(Json{{"word", word}, {"channels", states}}, [&] {
    Table table({"channel", std::string(kind)});
    for (std::size_t n = 0; n < states.size(); ++n)
      table.add({std::to_string(n), std::to_string(states[n])});
    return table.text();
  });
}

void show_inputs() {
  Board board;
  show("input", read_values(board).inputs, board.di_total());
}

void show_outputs() {
  Board board;
  show("output", read_values(board).outputs, board.do_total());
}

void set_output(const std::string& channel_text, const std::string& value_text) {
  Board board;
  const std::int32_t channel = channel_argument(channel_text, board, &Board::check_do);
  const auto value = static_cast<std::uint8_t>(parse_integer(value_text, "value", 0, 1));
  check(DO_SetValue(board.handle(), channel, value), "DO_SetValue");
  show("output", read_values(board).outputs, board.do_total());
}

void write_outputs(const std::string& word_text) {
  Board board;
  const std::int64_t limit = (std::int64_t{1} << board.do_total()) - 1;
  const auto word = static_cast<std::uint32_t>(parse_integer(word_text, "WORD", 0, limit));
  check(DO_SetValues(board.handle(), 0, word), "DO_SetValues");
  show("output", read_values(board).outputs, board.do_total());
}

}  // namespace

void add_digital_commands(CLI::App& app) {
  auto* di = app.add_subcommand("di", "Show the digital inputs");
  set_action(di, show_inputs);

  auto* outputs = app.add_subcommand("do", "Show the digital outputs, or set them");
  set_action(outputs, show_outputs, true);

  auto* set = outputs->add_subcommand("set", "Set one output to 0 or 1");
  static std::string channel;
  static std::string value;
  set->add_option("CH", channel, "Output channel, from 0")->required();
  set->add_option("VALUE", value, "0 or 1")->required();
  set_action(set, [] { set_output(channel, value); });

  auto* write = outputs->add_subcommand("write", "Write all outputs at once");
  static std::string word;
  write->add_option("WORD", word, "Bit n for output n, e.g. 0x5")->required();
  set_action(write, [] { write_outputs(word); });
}

}  // namespace qevactl
