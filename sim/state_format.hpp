// The text of a kept board (see state_file.hpp): a header line, then one "key value" line per
// field. Numbers are decimal or 0x hexadecimal; lists are numbers separated by one blank; a
// per-channel record is one line per channel ("digital.filter.3 LOW HIGH"); a fault is
// "fault.0xCODE RESULT MODE CALLS". Lines starting with '#' are comments.
//
// Reading is strict: a text without the header, a line the reader does not know, a value that
// is not a number of its field's range, a list of another length than the board's, a key given
// twice, a fault of an unknown request code, a text that kovrane-sim set would refuse
// (board_texts.hpp) or a text cut short (a field's line missing, the last line without its
// end) is refused, naming the line.
#pragma once

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "board.hpp"

namespace sim {

inline constexpr std::string_view kStateHeader = "# kovrane-sim board state";

// A text that is not a kept board: what is wrong, on which line (0: the text as a whole).
class StateFormatError : public std::runtime_error {
 public:
  StateFormatError(std::size_t line, const std::string& reason);
  std::size_t line() const { return line_; }

 private:
  std::size_t line_;
};

// One field of the kept board as the file holds it: a number, a list of numbers or a text.
using StateValue = std::variant<std::int64_t, std::vector<std::int64_t>, std::string>;
struct StateField {
  std::string key;
  StateValue value;
};
using Faults = std::map<std::uint32_t, Board::Fault>;

// The board's fields in the file's order, the model first; faults are not fields.
std::vector<StateField> state_fields(const BoardState& state);
std::string_view fail_mode_name(FailMode mode);

std::string format_state(const BoardState& state, const Faults& faults);

// The board a state text describes: `base` with the text's fields where the text names base's
// model (what the file does not keep, such as received image bytes, stays the process's own),
// else a new board of the text's model with them. Throws StateFormatError.
struct KeptBoard {
  BoardState state;
  Faults faults;
};
KeptBoard parse_state(std::string_view text, const BoardState& base);
// The model a text with the header names; else an empty text.
std::string state_model(std::string_view text);

}  // namespace sim
