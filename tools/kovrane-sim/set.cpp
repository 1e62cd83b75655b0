// kovrane-sim set di|ai|alarm|counter|diag|firmware|module-config ...: changes the kept board as
// a signal at its terminals, or its maker, would.
#include "board_texts.hpp"
#include "subcommands.hpp"

namespace kovrane_sim {
namespace {

// Filled by the command line for every subcommand of set; one object serves them all because
// exactly one of them can be given. The numbers stay text until the board is loaded, since the
// channels allowed depend on its model.
struct SetArguments {
  std::string channel;  // or the byte index
  std::string value;
  int status = 0;
  // Empty means --running was not given, which leaves the counter's run flag as it is.
  std::string running;
};

// Reads CH as 0 to channels - 1, so 16 inputs accept 0 to 15. The test for zero has to come first:
// channels is unsigned, so 0 - 1 would wrap to its largest value and let almost any number
// through.
unsigned channel_of(const std::string& text, std::uint32_t channels, const sim::Board& board,
                    std::string_view kind) {
  if (channels == 0) throw UsageError("the " + board.model.name + " has no " + std::string(kind));
  return number<unsigned>(text, "CH", 0, channels - 1);
}

void set_input(sim::Board& board, const SetArguments& arguments) {
  const unsigned channel =
      channel_of(arguments.channel, board.model.digital_inputs, board, "digital inputs");
  board.digital.set_input(channel, number<int>(arguments.value, "VALUE", 0, 1) != 0);
}

void set_alarm(sim::Board& board, const SetArguments& arguments) {
  board.digital.raise_alarm(
      channel_of(arguments.channel, board.model.digital_inputs, board, "digital inputs"));
}

double reading(const std::string& text) {
  const auto value = sim::reading_value(text);
  if (!value)
    throw UsageError("VALUE must be " + std::string(sim::kReadingForm) + ", not '" + text + "'");
  return *value;
}

void set_analog(sim::Board& board, const SetArguments& arguments) {
  const unsigned channel =
      channel_of(arguments.channel, board.model.analog_inputs, board, "analog inputs");
  board.analog.set_value(channel, reading(arguments.value));
  // For channel 2 the bit is 0x04: status 1 turns an enabled_mask of 0xFF into 0xFB, and status 2
  // turns an open_inputs of 0x00 into 0x04.
  const auto bit = static_cast<std::uint8_t>(1U << channel);
  // Status 1 (disabled) clears the channel's enable bit, status 2 (open input) opens it with
  // burnout detection on; 0 makes the reading valid.
  const int status = arguments.status;
  board.analog.enabled_mask = static_cast<std::uint8_t>(
      status == 1 ? board.analog.enabled_mask & ~bit : board.analog.enabled_mask | bit);
  // Statuses 0 and 1 both clear the open bit, so a channel disabled here is not left marked as
  // open too.
  board.analog.open_inputs = static_cast<std::uint8_t>(
      status == 2 ? board.analog.open_inputs | bit : board.analog.open_inputs & ~bit);
  // One field serves all the channels; statuses 0 and 1 leave it alone, so making the reading
  // valid again does not switch detection off.
  if (status == 2) board.analog.burnout_detect = 1;
}

void set_counter(sim::Board& board, const SetArguments& arguments) {
  const unsigned channel =
      channel_of(arguments.channel, board.model.digital_inputs, board, "digital inputs");
  sim::Counter& counter = board.digital.counters[channel];
  counter.value = number<std::uint32_t>(arguments.value, "VALUE", 0, UINT32_MAX);
  // If --running is wrong, the value above has already changed, but only in memory: the exception
  // leaves change_kept_board before it saves.
  if (!arguments.running.empty())
    counter.run_flag = number<std::uint8_t>(arguments.running, "--running", 0, 1);
}

void set_diagnostic(sim::Board& board, const SetArguments& arguments) {
  auto& bytes = board.digital.diagnostic;
  // The right side of an assignment is evaluated first, so when both arguments are wrong the error
  // names VALUE. The last index allowed comes from the array's own size.
  bytes[number<std::size_t>(arguments.channel, "BYTE", 0, bytes.size() - 1)] =
      number<std::uint8_t>(arguments.value, "VALUE", 0, 255);
}

void set_module_config(sim::Board& board, const SetArguments& arguments) {
  auto& bytes = board.module.config;
  bytes[number<std::size_t>(arguments.channel, "BYTE", 0, bytes.size() - 1)] =
      number<std::uint8_t>(arguments.value, "VALUE", 0, 255);
}

void set_firmware(sim::Board& board, const SetArguments& arguments) {
  // A result here is the reason the text is refused, worded to follow "TEXT "; no result means it
  // can be set.
  if (const auto problem = sim::firmware_text_problem(arguments.value))
    throw UsageError("TEXT " + *problem);
  board.set_firmware_version(arguments.value);
}

}  // namespace

void add_set_command(CLI::App& app, Tool& tool) {
  auto* command = app.add_subcommand("set", "Change the kept board");
  command->require_subcommand(1);
  auto arguments = std::make_shared<SetArguments>();
  // Builds a subcommand's callback in two steps: the callback, run by CLI11 while parsing, only
  // stores tool.action, and the state file is touched when that action runs. The shared pointer is
  // captured by value because it is used after this function has returned; tool is captured by
  // reference and must outlive the action.
  const auto does = [&tool, arguments](void (*change)(sim::Board&, const SetArguments&)) {
    return [&tool, arguments, change] {
      tool.action = [arguments, change] {
        change_kept_board([&](sim::Board& board) { change(board, *arguments); });
        return 0;
      };
    };
  };

  auto* di = command->add_subcommand("di", "Drive digital input CH to 0 or 1");
  di->add_option("CH", arguments->channel)->required();
  di->add_option("VALUE", arguments->value)->required();
  di->callback(does(set_input));

  auto* ai = command->add_subcommand(
      "ai", "Set analog input CH's reading (a finite number within the float range)");
  ai->add_option("CH", arguments->channel)->required();
  // Not marked required, since CLI11 would refuse a negative-looking VALUE before the callback
  // could fetch it from the extras; the callback makes the check instead.
  ai->add_option("VALUE", arguments->value);
  ai->add_option("--status", arguments->status, "0 valid, 1 channel disabled, 2 open input")
      ->check(CLI::Range(0, 2));
  // A VALUE such as -inf looks like an option to CLI11: it arrives among the extras.
  ai->allow_extras();
  // Does not use does(), because VALUE must be settled first. "set ai 2 -inf" arrives with an
  // empty value and the one extra "-inf", which becomes the value. An extra beside a VALUE, or a
  // second extra, is an error as usual. A mistyped option given alone also lands in value, and is
  // then judged by reading() when the action runs.
  ai->callback([&tool, arguments, ai] {
    const std::vector<std::string> extras = ai->remaining();
    if (!extras.empty() && (!arguments->value.empty() || extras.size() > 1))
      throw CLI::ExtrasError(extras);
    if (!extras.empty()) arguments->value = extras.front();
    if (arguments->value.empty()) throw CLI::RequiredError("VALUE");
    tool.action = [arguments] {
      change_kept_board([&](sim::Board& board) { set_analog(board, *arguments); });
      return 0;
    };
  });

  auto* alarm = command->add_subcommand("alarm", "Latch input CH's alarm (unlatch clears it)");
  alarm->add_option("CH", arguments->channel)->required();
  alarm->callback(does(set_alarm));

  auto* counter = command->add_subcommand("counter", "Set input CH's counter to VALUE");
  counter->add_option("CH", arguments->channel)->required();
  counter->add_option("VALUE", arguments->value)->required();
  counter->add_option("--running", arguments->running, "1 counting, 0 stopped (default: as is)");
  counter->callback(does(set_counter));

  auto* diag = command->add_subcommand("diag", "Set diagnostic byte BYTE (0 to 31) to VALUE");
  diag->add_option("BYTE", arguments->channel)->required();
  diag->add_option("VALUE", arguments->value)->required();
  diag->callback(does(set_diagnostic));

  auto* config = command->add_subcommand("module-config",
                                         "Set module configuration byte BYTE (0 to 3) to VALUE");
  config->add_option("BYTE", arguments->channel)->required();
  config->add_option("VALUE", arguments->value)->required();
  config->callback(does(set_module_config));

  auto* firmware = command->add_subcommand("firmware", "Set the firmware version text");
  firmware->add_option("TEXT", arguments->value)->required();
  firmware->callback(does(set_firmware));
}

}  // namespace kovrane_sim
