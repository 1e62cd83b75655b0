// The texts a simulated board may hold, whoever sets them (kovrane-sim set, the state file, the
// environment): the same limits everywhere, so that a board written to its state file always
// reads back.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace sim {

// The name and firmware version requests answer at most 31 and 63 characters and a terminator.
inline constexpr std::size_t kLongestModelText = 31;
inline constexpr std::size_t kLongestFirmwareText = 63;

// Why `text` cannot be the firmware version ("is 300 characters; the board answers at most
// 63"), or nothing: printable ASCII only, no control codes, no NUL, no bytes above 0x7e.
std::optional<std::string> firmware_text_problem(std::string_view text);
// The same for the model name.
std::optional<std::string> model_text_problem(std::string_view text);

// A reading the library can hold: a finite number within the float range, the whole text.
std::optional<double> reading_value(std::string_view text);
inline constexpr std::string_view kReadingForm = "a finite number from -3.40282e+38 to 3.40282e+38";

// Why `text` cannot be a channel's reading text, or nothing: at most the field's 8 characters,
// leading blanks (as the board right-aligns), a '+' if any, and then a reading as above.
std::optional<std::string> reading_text_problem(std::string_view text);

}  // namespace sim
