// The identity a known model gives once identified, for what qevad can tell without a board
// (qevad --register-map --model M). The channel totals are those the library's device profile
// takes for each model.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/board_core.hpp"

namespace qevad {

// The identity of `model` ("QEVA-3105", any case), or nothing for a name of no known model.
std::optional<Identity> model_identity(std::string_view model);

// The known models' names.
std::vector<std::string> model_names();

}  // namespace qevad
