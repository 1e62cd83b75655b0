// Numbers from the command line, with the one message form for those out of range.
#pragma once

#include <cstdint>
#include <string_view>

namespace qevactl {

// A whole number from `low` to `high` (decimal or 0x hexadecimal, as every tool reads them);
// anything else is a usage error "WHAT must be a number from LOW to HIGH[ WHERE], not 'TEXT'".
std::int64_t number_argument(std::string_view text, std::string_view what, std::int64_t low,
                             std::int64_t high, std::string_view where = {});
// A finite decimal number of seconds from `low` to `high`, with the same message form.
double seconds_argument(std::string_view text, std::string_view what, double low, double high);

}  // namespace qevactl
