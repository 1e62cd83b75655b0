// The one channel parser for every protocol: a channel number as the daemon writes it, decimal,
// no sign, no leading zeros ("0", "7", "31"; never "07", "0x1", "+1", " 1" or "%31"), at most
// three digits. Whether the board has that channel is the core's check.
#pragma once

#include <optional>
#include <string_view>

namespace qevad {

std::optional<unsigned> parse_channel(std::string_view text);

}  // namespace qevad
