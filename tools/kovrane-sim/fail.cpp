// kovrane-sim fail CODE RESULT [--once] | fail --clear: requests of the kept board that fail.
#include <cstdint>

#include "board.hpp"
#include "state_file.hpp"
#include "subcommands.hpp"

namespace kovrane_sim {
namespace {

struct FailArguments {
  std::string code;
  std::string result;
  bool once = false;
  bool clear = false;
};

void fail(const FailArguments& arguments) {
  sim::Board& board = sim::board();
  const sim::StateSync sync(board);
  if (arguments.clear) {
    board.clear_faults();
    return;
  }
  if (arguments.code.empty() || arguments.result.empty())
    throw UsageError("fail takes CODE and RESULT (or --clear)");
  const auto code = number<std::uint32_t>(arguments.code, "CODE", 0x1001, 0x1033);
  const auto result = number<std::int32_t>(arguments.result, "RESULT", INT32_MIN, INT32_MAX);
  if (result == 0) throw UsageError("RESULT 0 is success, not a failure");
  board.fail(code, result, arguments.once ? sim::FailMode::Once : sim::FailMode::Always);
}

}  // namespace

void add_fail_command(CLI::App& app, Tool& tool) {
  auto* command = app.add_subcommand(
      "fail", "Make request CODE (e.g. 0x1009) fail with RESULT until --clear, or --once");
  auto arguments = std::make_shared<FailArguments>();
  command->add_option("CODE", arguments->code, "Request code, 0x1001 to 0x1033");
  command->add_option("RESULT", arguments->result, "The driver's result, e.g. -1");
  command->add_flag("--once", arguments->once, "Only the next such request fails");
  command->add_flag("--clear", arguments->clear, "Remove every fault");
  command->callback([&tool, arguments] {
    tool.action = [arguments] {
      fail(*arguments);
      return 0;
    };
  });
}

}  // namespace kovrane_sim
