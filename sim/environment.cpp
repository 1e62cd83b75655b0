#include "environment.hpp"

#include <cstdlib>
#include <string>
#include <string_view>

#include "board.hpp"
#include "state_file.hpp"

namespace sim {
namespace {

const char* variable(const char* name) {
  const char* value = std::getenv(name);
  return (value != nullptr && *value != '\0') ? value : nullptr;
}

// "code:result[:once]" entries separated by commas; malformed entries are ignored.
void apply_faults(Board& board, std::string_view list) {
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    const std::string entry(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    char* end = nullptr;
    const unsigned long code = std::strtoul(entry.c_str(), &end, 0);
    if (end == entry.c_str() || *end != ':') continue;
    const char* result_text = end + 1;
    const long result = std::strtol(result_text, &end, 0);
    if (end == result_text) continue;
    const bool once = std::string_view(end) == ":once";
    board.fail(static_cast<std::uint32_t>(code), static_cast<int>(result),
               once ? FailMode::Once : FailMode::Always);
  }
}

}  // namespace

void apply_environment(Board& board) {
  if (const char* model = variable("KOVRANE_SIM_MODEL")) board.reset(model);
  if (const char* firmware = variable("KOVRANE_SIM_FIRMWARE")) board.set_firmware_version(firmware);
  if (const char* no_node = variable("KOVRANE_SIM_NO_NODE"))
    board.set_openable(std::string_view(no_node) == "0");
  if (const char* inputs = variable("KOVRANE_SIM_DI"))
    board.digital.inputs = static_cast<std::uint32_t>(std::strtoul(inputs, nullptr, 0));
  if (const char* faults = variable("KOVRANE_SIM_FAIL")) apply_faults(board, faults);
  if (const char* fast = variable("KOVRANE_SIM_FAST_SLEEP"))
    board.set_fast_sleep(std::string_view(fast) != "0");
  if (const char* state = variable("KOVRANE_SIM_STATE"))
    use_state_file(state, variable("KOVRANE_SIM_MODEL") != nullptr);
}

}  // namespace sim
