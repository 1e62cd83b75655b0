// The state file's reader against any text: it reads a kept board or throws StateFormatError
// naming a line of the text, never anything else; what it reads holds only texts within the
// board's limits, and written out again reads back as the same board.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "board_texts.hpp"
#include "state_format.hpp"
#include "support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const sim::BoardState base = [] {
    sim::BoardState state;
    state.reset("QEVA-3105");
    return state;
  }();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  sim::KeptBoard kept;
  try {
    kept = sim::parse_state(text, base);
  } catch (const sim::StateFormatError& error) {
    const auto lines = static_cast<std::size_t>(std::ranges::count(text, '\n')) + 1;
    fuzz::check(error.line() <= lines, "an error names a line of the text");
    return 0;
  }
  fuzz::check(!sim::model_text_problem(kept.state.model.name) &&
                  !sim::firmware_text_problem(kept.state.firmware_version),
              "the board's texts are within their limits");
  for (std::size_t n = 0; n < kept.state.model.analog_inputs; ++n)
    fuzz::check(!sim::reading_text_problem(kept.state.analog.texts[n]), "readings are readings");
  const std::string written = sim::format_state(kept.state, kept.faults);
  sim::KeptBoard again;
  try {
    again = sim::parse_state(written, base);
  } catch (const sim::StateFormatError&) {
    fuzz::check(false, "what was read, written, reads back");
  }
  fuzz::check(sim::format_state(again.state, again.faults) == written,
              "the board reads back as written");
  return 0;
}
