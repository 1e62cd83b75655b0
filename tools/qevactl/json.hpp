// The JSON document type of every command's --json output.
#pragma once

#include <nlohmann/json.hpp>

namespace qevactl {

using Json = nlohmann::ordered_json;

}  // namespace qevactl
