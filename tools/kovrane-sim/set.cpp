// kovrane-sim set di|ai|alarm ...: changes an input of the kept board.
#include "board.hpp"
#include "state_file.hpp"
#include "subcommands.hpp"

namespace kovrane_sim {
namespace {

struct SetArguments {
  std::string channel;
  std::string value;
  int status = 0;
};

unsigned channel_of(const std::string& text, unsigned channels) {
  if (channels == 0) throw UsageError("the board has no such channels");
  return number<unsigned>(text, "CH", 0, channels - 1);
}

void set_input(const SetArguments& arguments) {
  sim::Board& board = sim::board();
  const sim::StateSync sync(board);
  const unsigned channel = channel_of(arguments.channel, board.model.digital_inputs);
  board.digital.set_input(channel, number<int>(arguments.value, "VALUE", 0, 1) != 0);
}

void set_alarm(const SetArguments& arguments) {
  sim::Board& board = sim::board();
  const sim::StateSync sync(board);
  board.digital.raise_alarm(channel_of(arguments.channel, board.model.digital_inputs));
}

void set_analog(const SetArguments& arguments) {
  sim::Board& board = sim::board();
  const sim::StateSync sync(board);
  if (board.model.analog_inputs == 0)
    throw UsageError("the " + board.model.name + " has no analog inputs");
  const unsigned channel = channel_of(arguments.channel, board.model.analog_inputs);
  char* end = nullptr;
  const double value = std::strtod(arguments.value.c_str(), &end);
  if (arguments.value.empty() || *end != '\0')
    throw UsageError("VALUE must be a number, not '" + arguments.value + "'");
  board.analog.set_value(channel, value);
  const auto bit = static_cast<std::uint8_t>(1U << channel);
  // Status 1 (disabled) clears the channel's enable bit, status 2 (open input) opens it with
  // burnout detection on; 0 makes the reading valid.
  const int status = arguments.status;
  board.analog.enabled_mask = static_cast<std::uint8_t>(
      status == 1 ? board.analog.enabled_mask & ~bit : board.analog.enabled_mask | bit);
  board.analog.open_inputs = static_cast<std::uint8_t>(
      status == 2 ? board.analog.open_inputs | bit : board.analog.open_inputs & ~bit);
  if (status == 2) board.analog.burnout_detect = 1;
}

}  // namespace

void add_set_command(CLI::App& app, Tool& tool) {
  auto* command = app.add_subcommand("set", "Change an input of the kept board");
  command->require_subcommand(1);
  auto arguments = std::make_shared<SetArguments>();
  const auto does = [&tool, arguments](void (*change)(const SetArguments&)) {
    return [&tool, arguments, change] {
      tool.action = [arguments, change] {
        change(*arguments);
        return 0;
      };
    };
  };

  auto* di = command->add_subcommand("di", "Drive digital input CH to 0 or 1");
  di->add_option("CH", arguments->channel)->required();
  di->add_option("VALUE", arguments->value)->required();
  di->callback(does(set_input));

  auto* ai = command->add_subcommand("ai", "Set analog input CH's reading");
  ai->add_option("CH", arguments->channel)->required();
  ai->add_option("VALUE", arguments->value)->required();
  ai->add_option("--status", arguments->status, "0 valid, 1 channel disabled, 2 open input")
      ->check(CLI::Range(0, 2));
  ai->callback(does(set_analog));

  auto* alarm = command->add_subcommand("alarm", "Latch input CH's alarm");
  alarm->add_option("CH", arguments->channel)->required();
  alarm->callback(does(set_alarm));
}

}  // namespace kovrane_sim
