// What every qevactl command shares: the global options, the open board, argument parsing,
// status names, failures with their exit codes, and human and JSON output.
#pragma once

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "qevaapi.h"
#include "status_text.hpp"

namespace qevactl {

using Json = nlohmann::ordered_json;

// Exit codes.
inline constexpr int kExitOk = 0;
inline constexpr int kExitRefused = 1;  // the board or the driver refused, or could not be opened
inline constexpr int kExitUsage = 2;    // bad arguments

struct Options {
  bool json = false;
  bool verbose = false;
};
Options& options();

// A command that cannot go on. main() prints `message` as one line on standard error (and, with
// --json, an error document on standard output) and exits with `exit_code`.
class Failure : public std::runtime_error {
 public:
  Failure(int exit_code, const std::string& message, Json detail = Json::object())
      : std::runtime_error(message), exit_code_(exit_code), detail_(std::move(detail)) {}
  int exit_code() const { return exit_code_; }
  const Json& detail() const { return detail_; }
  // Already reported on standard output (in watch's stream): the line on standard error alone.
  Failure& reported() {
    reported_ = true;
    return *this;
  }
  bool was_reported() const { return reported_; }

 private:
  int exit_code_;
  Json detail_;
  bool reported_ = false;
};

[[noreturn]] void usage_error(const std::string& message);

// A status in the wording every program uses (common/status_text.hpp).
inline std::string status_text(int status) { return qeva::status::text(status); }
// The refusal of `function` with `status`: exit 1, its message prefixed with `context` if given.
Failure refusal(int status, std::string_view function, std::string_view context = {});
// Throws the refusal of `function` with `status` unless it is 0.
void check(int status, std::string_view function);

// A whole number from `low` to `high` (decimal or 0x hexadecimal, as every tool reads them);
// anything else is a usage error "WHAT must be a number from LOW to HIGH[ WHERE], not 'TEXT'".
std::int64_t number_argument(std::string_view text, std::string_view what, std::int64_t low,
                             std::int64_t high, std::string_view where = {});
// A finite decimal number of seconds from `low` to `high`, with the same message form.
double seconds_argument(std::string_view text, std::string_view what, double low, double high);

// The channel families a command may need.
enum class Family { DigitalInputs, DigitalOutputs, AnalogInputs };

// The board, opened for the command's lifetime. A failed identification request is a refusal;
// a board that answers an unknown model is open but unidentified.
class Board {
 public:
  Board();
  ~Board();
  Board(const Board&) = delete;
  Board& operator=(const Board&) = delete;

  int handle() const { return handle_; }
  std::uint32_t total(Family family) const;
  bool identified() const;
  std::string model() const;

  // The one rule for a command on a family: a usage error when the board is not identified or
  // has none of that family.
  void require(Family family) const;
  // The channel argument `text` of `family`: the family required, the number within its range.
  std::int32_t channel(std::string_view text, Family family) const;

 private:
  int handle_ = -1;
};

// "digital input", "analog input", ...
std::string_view family_noun(Family family);

// The tool's own output on standard output; a write error is a refusal (exit 1).
void print(std::string_view text);
void print_json(const Json& document);
// One JSON document on one line (the stream form of watch).
std::string json_line(const Json& document);
bool output_is_terminal();

// A float reading as JSON: the shortest decimal text that reads back as the same float.
Json float_json(float value);
// The same text for people.
std::string float_text(float value);

// A human table with aligned columns.
class Table {
 public:
  // Without headings the table is a list of rows (e.g. name and value).
  explicit Table(std::vector<std::string> headings = {}) : rows_{std::move(headings)} {}
  void add(std::vector<std::string> cells) { rows_.push_back(std::move(cells)); }
  std::string text() const;

 private:
  std::vector<std::vector<std::string>> rows_;
};

// Prints `document` with --json, otherwise `human()`.
void report(const Json& document, const std::function<std::string()>& human);

std::string hex(std::uint64_t value, int digits = 0);
std::string on_off(bool value);

// The bits of a digital value set, channel 0 first.
std::vector<int> bits(std::uint32_t word, std::uint32_t count);

// Runs `action` when `command` is the one chosen. A command with subcommands of its own runs
// its action only when none of them was chosen.
void set_action(CLI::App* command, std::function<void()> action, bool has_subcommands = false);
// The action of the command chosen on the command line, if any.
const std::function<void()>& chosen_action();

// Each family registers its subcommands.
void add_device_commands(CLI::App& app);
void add_digital_commands(CLI::App& app);
void add_config_commands(CLI::App& app);
void add_timing_commands(CLI::App& app);
void add_counter_commands(CLI::App& app);
void add_analog_commands(CLI::App& app);
void add_flash_command(CLI::App& app);
void add_watch_command(CLI::App& app);

}  // namespace qevactl
