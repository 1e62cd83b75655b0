// A live view of inputs, outputs, counters and analog readings: watch.
#include <csignal>
#include <ctime>

#include "common.hpp"

namespace qevactl {
namespace {

volatile std::sig_atomic_t g_interrupted = 0;

void interrupt(int /*signal*/) { g_interrupted = 1; }

// Waits `seconds`, or less when interrupted.
void wait_for(double seconds) {
  timespec left{
      static_cast<time_t>(seconds),
      static_cast<long>((seconds - static_cast<double>(static_cast<time_t>(seconds))) * 1e9)};
  while (g_interrupted == 0 && nanosleep(&left, &left) != 0) {
  }
}

Json sample(const Board& board) {
  std::uint32_t inputs = 0;
  std::uint32_t outputs = 0;
  check(DIO_GetValues(board.handle(), static_cast<std::int32_t>(board.di_total()),
                      static_cast<std::int32_t>(board.do_total()), &inputs, &outputs),
        "DIO_GetValues");
  std::vector<std::uint32_t> counters(board.di_total());
  if (!counters.empty())
    check(CNT_GetValueAll(board.handle(), static_cast<std::int32_t>(counters.size()),
                          counters.data()),
          "CNT_GetValueAll");
  Json analog = Json::array();
  const auto ai = static_cast<int>(std::min<std::uint32_t>(board.ai_total(), QEVA_AI_BLOCK_SIZE));
  if (ai > 0) {
    std::vector<float> values(static_cast<std::size_t>(ai));
    std::vector<std::uint8_t> statuses(values.size());
    check(AI_GetFloatValues(board.handle(), ai, values.data(), statuses.data()),
          "AI_GetFloatValues");
    for (std::size_t n = 0; n < values.size(); ++n)
      analog.push_back(
          {{"value", statuses[n] == 0 ? Json(static_cast<double>(values[n])) : Json(nullptr)},
           {"status", statuses[n]}});
  }
  return Json{{"inputs", bits(inputs, board.di_total())},
              {"outputs", bits(outputs, board.do_total())},
              {"counters", counters},
              {"analog", analog}};
}

std::string render(const Json& view, const std::string& model) {
  std::string text = model + "\n";
  const auto row = [&](const std::string& name, const Json& values) {
    std::string line = name;
    line.resize(10, ' ');
    for (const Json& value : values) line += " " + value.dump();
    text += line + "\n";
  };
  row("inputs", view["inputs"]);
  row("outputs", view["outputs"]);
  row("counters", view["counters"]);
  if (!view["analog"].empty()) {
    std::string line = "analog    ";
    for (const Json& reading : view["analog"]) {
      std::array<char, 32> value{};
      if (reading["value"].is_null())
        std::snprintf(value.data(), value.size(), " -");
      else
        std::snprintf(value.data(), value.size(), " %.4g", reading["value"].get<double>());
      line += value.data();
    }
    text += line + "\n";
  }
  return text;
}

void watch(double interval, long count) {
  if (interval < 0) usage_error("--interval must not be negative");
  Board board;
  std::signal(SIGINT, interrupt);
  std::signal(SIGTERM, interrupt);
  const bool redraw = !options().json && output_is_terminal();
  for (long n = 0; g_interrupted == 0 && (count == 0 || n < count); ++n) {
    if (n > 0) wait_for(interval);
    if (g_interrupted != 0) break;
    Json view = sample(board);
    if (options().json) {
      view["sample"] = n;
      print(view.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n");
    } else if (redraw) {
      print("\x1b[H\x1b[2J" + render(view, board.model()) + "(Ctrl-C ends)\n");
    } else {
      print((n > 0 ? "\n" : "") + render(view, board.model()));
    }
  }
}

}  // namespace

void add_watch_command(CLI::App& app) {
  auto* command = app.add_subcommand(
      "watch",
      "Live view of inputs, outputs, counters and analog readings until interrupted "
      "(with --json one JSON document per line and refresh)");
  static double interval = 1.0;
  static long count = 0;
  command->add_option("-i,--interval", interval, "Seconds between refreshes")
      ->capture_default_str();
  command->add_option("-n,--count", count, "Stop after this many refreshes (0: never)")
      ->capture_default_str()
      ->check(CLI::NonNegativeNumber);
  set_action(command, [] { watch(interval, count); });
}

}  // namespace qevactl
