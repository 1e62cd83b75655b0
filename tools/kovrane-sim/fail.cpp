// kovrane-sim fail CODE RESULT [--once | --on-call N] | fail --clear | fail --list: requests of
// the kept board that fail.
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <iostream>

#include "requests.hpp"
#include "subcommands.hpp"

namespace kovrane_sim {
namespace {

// Filled while CLI11 parses and read later by the action. An on_call of 0 means the option was not
// given, since its range check starts at 1.
struct FailArguments {
  std::string code;
  std::string result;
  bool once = false;
  unsigned on_call = 0;
  bool clear = false;
  bool list = false;
};

// Pads to at least four digits, so 0x9 prints as 0x0009. The longest text, 0x and eight digits
// with the terminator, takes 11 of the 16 bytes.
std::string hex_code(std::uint32_t code) {
  std::array<char, 16> text{};
  std::snprintf(text.data(), text.size(), "0x%04X", code);
  return text.data();
}

// Texts of different length are unequal. The casts matter because tolower is undefined for a
// negative char other than EOF.
bool same_name(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

// A request code by number or by the name of the operation that makes it.
std::uint32_t request_code(const std::string& text) {
  // A number counts only if a request shape exists for it. Other numbers fall through to the name
  // search and normally end in the usage error.
  if (const auto code = qeva::text::parse_integer<std::uint32_t>(text);
      code && sim::request_shape(*code) != nullptr)
    return *code;
  for (const auto& [code, shape] : sim::request_shapes())
    if (same_name(shape.name, text)) return code;
  throw UsageError("CODE must be a request code or its name (see kovrane-sim fail --list), not '" +
                   text + "'");
}

void list_requests() {
  for (const auto& [code, shape] : sim::request_shapes())
    std::cout << hex_code(code) << "  " << shape.name << "\n";
}

void fail(sim::Board& board, const FailArguments& arguments) {
  // Comes before CODE is looked up, because with --clear both CODE and RESULT are empty.
  if (arguments.clear) {
    board.clear_faults();
    return;
  }
  const std::uint32_t code = request_code(arguments.code);
  // Both arguments are checked before the board is touched, so a usage error sets no fault.
  const auto result = number<std::int32_t>(arguments.result, "RESULT", INT32_MIN, INT32_MAX);
  if (result == 0) throw UsageError("RESULT 0 is success, not a failure");
  if (arguments.on_call > 0)
    board.fail(code, result, sim::FailMode::OnCall, arguments.on_call);
  else
    board.fail(code, result, arguments.once ? sim::FailMode::Once : sim::FailMode::Always);
}

}  // namespace

void add_fail_command(CLI::App& app, Tool& tool) {
  auto* command = app.add_subcommand(
      "fail",
      "Make request CODE (a number such as 0x1009 or a name such as DO_SetValue) fail with "
      "RESULT until --clear, or --once, or only on its --on-call N");
  // The options write into this object and the callbacks keep shared copies of the pointer, so it
  // outlives this function and is still there when the action runs.
  auto arguments = std::make_shared<FailArguments>();
  command->add_option("CODE", arguments->code, "Request code or name (see --list)");
  command->add_option("RESULT", arguments->result, "The driver's result, e.g. -1");
  auto* once = command->add_flag("--once", arguments->once, "Only the next such request fails");
  command
      ->add_option("--on-call", arguments->on_call,
                   "Only the N-th such request from now on fails (1: the next)")
      ->check(CLI::Range(1U, 1000000U))
      ->excludes(once);
  auto* clear = command->add_flag("--clear", arguments->clear, "Remove every fault");
  command->add_flag("--list", arguments->list, "List the request codes and names")->excludes(clear);
  // Runs during parsing: it checks the combination of arguments and stores the action, which main
  // calls afterwards. CODE and RESULT cannot be marked required, since --clear and --list go
  // without them.
  command->callback([&tool, arguments] {
    const bool given = !arguments->code.empty() || !arguments->result.empty();
    if ((arguments->clear || arguments->list) && given)
      throw CLI::ValidationError("CODE RESULT", "not with --clear or --list");
    if (!arguments->clear && !arguments->list &&
        (arguments->code.empty() || arguments->result.empty()))
      throw CLI::ValidationError("fail", "takes CODE and RESULT (or --clear, or --list)");
    tool.action = [arguments] {
      // Listing returns before change_kept_board, so it neither needs nor writes the state file.
      if (arguments->list) {
        list_requests();
        return 0;
      }
      change_kept_board([&](sim::Board& board) { fail(board, *arguments); });
      return 0;
    };
  });
}

}  // namespace kovrane_sim
