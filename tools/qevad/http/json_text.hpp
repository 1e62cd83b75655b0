// The text of a JSON value for the wire (replies, events): texts that are not UTF-8, the board's
// own say, have their bad bytes replaced, never an exception.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace qevad::http {

inline std::string json_text(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace qevad::http
