// Texts from the board are outside input: before any view shows them they are made valid UTF-8,
// every byte that does not start a well-formed sequence replaced by U+FFFD.
#pragma once

#include <string>
#include <string_view>

namespace qevad {

std::string valid_utf8(std::string_view bytes);

}  // namespace qevad
