// A live view of inputs, outputs, counters and analog readings: watch.
//
// Each refresh is one sample of every family the board has. A failed request is reported in
// its place (one line, in the JSON stream too) and the watch goes on, unless --stop-on-error;
// the exit status is 1 when any refresh failed. SIGINT and SIGTERM end it after the current
// refresh.
#include <csignal>
#include <ctime>

#include <array>
#include <chrono>
#include <iostream>

#include "arguments.hpp"
#include "board.hpp"
#include "commands.hpp"
#include "failure.hpp"
#include "options.hpp"
#include "output.hpp"
#include "qevaapi.h"

namespace qevactl {
namespace {

// Set by the handler and polled by wait_for() and the loop in watch(). Nothing clears it, so one
// signal ends every later wait. volatile sig_atomic_t is the type a handler may write while other
// code reads it.
volatile std::sig_atomic_t g_interrupted = 0;

void interrupt(int /*signal*/) { g_interrupted = 1; }

// Waits `seconds`, or less when interrupted.
void wait_for(double seconds) {
  // Whole seconds go to tv_sec and the fraction to tv_nsec, which must stay below 1e9: 1.25
  // becomes 1 s and 250000000 ns.
  timespec left{
      static_cast<time_t>(seconds),
      static_cast<long>((seconds - static_cast<double>(static_cast<time_t>(seconds))) * 1e9)};
  // When a handler interrupts the sleep, nanosleep returns nonzero and stores the rest in `left`.
  // The flag is then looked at first: if it is set the wait is over, otherwise only the rest is
  // slept.
  while (g_interrupted == 0 && nanosleep(&left, &left) != 0) {
  }
}

// UTC with milliseconds, e.g. 2026-12-18T22:41:51.123Z.
std::string timestamp() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  std::array<char, 40> text{};
  const std::size_t length = std::strftime(text.data(), text.size(), "%Y-%m-%dT%H:%M:%S", &utc);
  // Appended right after the seconds and padded to three digits: 7 ms gives .007Z, not .7Z.
  std::snprintf(text.data() + length, text.size() - length, ".%03dZ", static_cast<int>(millis));
  return text.data();
}

// One refresh as JSON with four fixed keys. render() and changes() index them by name, so each is
// present even when the board lacks the family. A failed check() leaves through the Failure that
// watch() catches, so no partial sample gets out.
Json sample(const Board& board) {
  const std::uint32_t di = board.total(Family::DigitalInputs);
  const std::uint32_t dout = board.total(Family::DigitalOutputs);
  std::uint32_t inputs = 0;
  std::uint32_t outputs = 0;
  check(DIO_GetValues(board.handle(), static_cast<std::int32_t>(di),
                      static_cast<std::int32_t>(dout), &inputs, &outputs),
        "DIO_GetValues");
  std::vector<std::uint32_t> counters(di);
  if (!counters.empty())
    check(CNT_GetValueAll(board.handle(), static_cast<std::int32_t>(counters.size()),
                          counters.data()),
          "CNT_GetValueAll");
  Json analog = Json::array();
  // Count and buffers are capped at one block, QEVA_AI_BLOCK_SIZE; channels above it are not
  // shown.
  const auto ai = static_cast<int>(
      std::min<std::uint32_t>(board.total(Family::AnalogInputs), QEVA_AI_BLOCK_SIZE));
  if (ai > 0) {
    std::vector<float> values(static_cast<std::size_t>(ai));
    std::vector<std::uint8_t> statuses(values.size());
    check(AI_GetFloatValues(board.handle(), ai, values.data(), statuses.data()),
          "AI_GetFloatValues");
    // A reading with a nonzero status becomes null, so that nobody takes the number in the buffer
    // for a measurement; the status is kept beside it.
    for (std::size_t n = 0; n < values.size(); ++n)
      analog.push_back({{"value", statuses[n] == 0 ? float_json(values[n]) : Json(nullptr)},
                        {"status", statuses[n]}});
  }
  return Json{{"inputs", bits(inputs, di)},
              {"outputs", bits(outputs, dout)},
              {"counters", counters},
              {"analog", analog}};
}

// Takes any object with a "value" key: a reading from sample(), or an entry from changes(), which
// merges the reading's keys into it.
std::string analog_text(const Json& reading) {
  if (reading["value"].is_null()) return "-";
  return float_text(reading["value"].get<float>());
}

// A table with a row per channel number, a column per family.
std::string render(const Json& view, const std::string& heading) {
  Table table({"channel", "input", "output", "counter", "analog"});
  // Counters need no place here: sample() sizes them by the digital input total, as it does the
  // inputs.
  const std::size_t rows =
      std::max({view["inputs"].size(), view["outputs"].size(), view["analog"].size()});
  const auto cell = [&](const char* family, std::size_t n) -> std::string {
    const Json& values = view[family];
    // Families differ in length. With 4 inputs and 2 outputs, the output cells of rows 2 and 3
    // stay blank.
    if (n >= values.size()) return "";
    if (std::string_view(family) == "analog") return analog_text(values[n]);
    return values[n].dump();
  };
  for (std::size_t n = 0; n < rows; ++n)
    table.add({std::to_string(n), cell("inputs", n), cell("outputs", n), cell("counters", n),
               cell("analog", n)});
  return heading + "\n" + table.text();
}

// One entry per value that differs from `before` (every value when there is none yet).
std::vector<Json> changes(const Json& before, const Json& now) {
  std::vector<Json> found;
  constexpr std::array<std::pair<const char*, const char*>, 4> kFamilies{
      {{"inputs", "input"}, {"outputs", "output"}, {"counters", "counter"}, {"analog", "analog"}}};
  for (const auto& [family, name] : kFamilies) {
    const Json& values = now[family];
    for (std::size_t n = 0; n < values.size(); ++n) {
      // Skipped only when an earlier entry exists and is equal. Analog readings are compared as
      // whole objects, so a status going from 3 to 4 counts as a change although the value is null
      // both times.
      if (!before.is_null() && before[family].size() > n && before[family][n] == values[n])
        continue;
      Json change{{"family", name}, {"channel", n}};
      if (std::string_view(family) == "analog")
        change.update(values[n]);
      else
        change["value"] = values[n];
      found.push_back(change);
    }
  }
  return found;
}

struct Settings {
  double interval = 1.0;
  std::int64_t count = 0;
  bool only_changes = false;
  bool stop_on_error = false;
};

void watch(const Settings& settings) {
  Board board;
  if (!board.identified()) board.require(Family::DigitalInputs);  // the one rule's message
  std::signal(SIGINT, interrupt);
  std::signal(SIGTERM, interrupt);
  // Clearing the screen suits only a table on a terminal; JSON lines, change lines and redirected
  // output have to accumulate.
  const bool redraw = !options().json && !settings.only_changes && output_is_terminal();
  bool failed = false;
  Json previous;
  // `n` counts attempts, not successes: a failed refresh uses up one of --count and keeps its
  // number. With --count 3 and a failure at n = 1, samples 0 and 2 are shown.
  for (std::int64_t n = 0; g_interrupted == 0 && (settings.count == 0 || n < settings.count); ++n) {
    if (n > 0) wait_for(settings.interval);
    // An interrupted wait returns early; without this test one more sample would still be taken
    // and printed.
    if (g_interrupted != 0) break;
    const std::string time = timestamp();
    Json view;
    try {
      view = sample(board);
    } catch (const Failure& failure) {
      failed = true;
      if (options().json) {
        Json error{{"message", failure.what()}};
        error.update(failure.detail());
        print(json_line(Json{{"sample", n}, {"time", time}, {"error", error}}));
      } else {
        std::cerr << "qevactl: watch: refresh " << n << " at " << time << ": " << failure.what()
                  << "\n";
      }
      if (settings.stop_on_error) throw Failure(failure).reported();
      continue;
    }
    if (settings.only_changes) {
      for (Json change : changes(previous, view)) {
        if (options().json) {
          Json line{{"sample", n}, {"time", time}};
          line.update(change);
          print(json_line(line));
        } else {
          const std::string value =
              change["family"] == "analog" ? analog_text(change) : change["value"].dump();
          std::string text = time;
          text.append("  ").append(change["family"].get<std::string>()).append(" ");
          text.append(std::to_string(change["channel"].get<int>())).append("  ").append(value);
          print(text.append("\n"));
        }
      }
    } else if (options().json) {
      Json line{{"sample", n}, {"time", time}};
      line.update(view);
      print(json_line(line));
    } else if (redraw) {
      print("\x1b[H\x1b[2J" + render(view, board.model() + "  " + time) + "(Ctrl-C ends)\n");
    } else {
      print((n > 0 ? "\n" : "") + render(view, board.model() + "  " + time));
    }
    // Reached only after a good refresh, so --changes compares with the last sample that
    // succeeded, and a change that happened around a failed refresh still shows up.
    previous = std::move(view);
  }
  if (failed)
    throw Failure(kExitRefused, "watch: some refreshes failed (reported above)").reported();
}

}  // namespace

void add_watch_command(CLI::App& app) {
  auto* command = app.add_subcommand(
      "watch",
      "Live view of inputs, outputs, counters and analog readings until interrupted "
      "(with --json one JSON document per line and refresh)");
  // Static because the parser keeps references to them and the action runs after this function has
  // returned; the lambda captures nothing and still reaches them.
  static std::string interval = "1";
  static std::string count = "0";
  static Settings settings;
  command->add_option("-i,--interval", interval, "Seconds between refreshes (0.01 to 86400)")
      ->capture_default_str();
  command->add_option("-n,--count", count, "Stop after this many refreshes (0: never)")
      ->capture_default_str();
  command->add_flag("--changes", settings.only_changes,
                    "Print only the values that changed, one per line (the first refresh "
                    "prints every value)");
  command->add_flag("--stop-on-error", settings.stop_on_error,
                    "End at the first failed refresh (otherwise it is reported and the watch "
                    "goes on)");
  set_action(command, [] {
    settings.interval = seconds_argument(interval, "--interval", 0.01, 86400);
    settings.count = number_argument(count, "--count", 0, 1'000'000'000);
    watch(settings);
  });
}

}  // namespace qevactl
