// The one wording of a library status in every program's messages, logs and replies:
// "ERR_INVALID_PARAMETER (0x40080006)" for a code the public header names, "status -5
// (0xFFFFFFFB)" for any other result (a driver's own result passed through).
#pragma once

#include <string>
#include <string_view>

namespace qeva::status {

// The public header's name of `status` ("ERR_INVALID_PARAMETER"), or an empty text.
[[nodiscard]] std::string_view name(int status) noexcept;

// The status as eight upper-case hexadecimal digits: "0xFFFFFFFB".
[[nodiscard]] std::string hex(int status);

// The status for people, in the form above.
[[nodiscard]] std::string text(int status);

}  // namespace qeva::status
