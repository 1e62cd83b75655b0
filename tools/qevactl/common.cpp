// The shared machinery of qevactl and its entry point.
#include "common.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>

namespace qevactl {
namespace {

int g_output = STDOUT_FILENO;  // the tool's own output once the library's is redirected
std::function<void()> g_action;

struct NamedStatus {
  int status;
  std::string_view name;
};
constexpr std::array<NamedStatus, 7> kStatusNames{{
    {ERR_NULL_ARGUMENT, "ERR_NULL_ARGUMENT"},
    {ERR_INVALID_PARAMETER, "ERR_INVALID_PARAMETER"},
    {ERR_DEVICE_NOT_SUPPORTED, "ERR_DEVICE_NOT_SUPPORTED"},
    {ERR_FWDL_FILE_OPEN, "ERR_FWDL_FILE_OPEN"},
    {ERR_FWDL_ENTER_DOWNLOAD, "ERR_FWDL_ENTER_DOWNLOAD"},
    {ERR_FWDL_CHECKSUM, "ERR_FWDL_CHECKSUM"},
    {ERR_FWDL_TRANSFER, "ERR_FWDL_TRANSFER"},
}};

void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;  // a closed pipe: nothing more to say
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

std::string model_of_type(std::uint32_t type) {
  switch (type) {
    case DEV_TYPE_QEVA3120:
      return "QEVA-3120";
    case DEV_TYPE_QEVA3140:
      return "QEVA-3140";
    case DEV_TYPE_QEVA3105:
      return "QEVA-3105";
    default:
      return "unidentified board";
  }
}

void check_channel(std::int64_t channel, std::uint32_t total, std::string_view kind,
                   const Board& board) {
  if (channel >= 0 && channel < static_cast<std::int64_t>(total)) return;
  if (!board.identified())
    usage_error("the board is not identified, so it has no " + std::string(kind) + "s");
  if (total == 0) usage_error("the " + board.model() + " has no " + std::string(kind) + "s");
  usage_error(std::string(kind) + " " + std::to_string(channel) + " does not exist: the " +
              board.model() + " has " + std::to_string(total) + " (0-" + std::to_string(total - 1) +
              ")");
}

}  // namespace

Options& options() {
  static Options instance;
  return instance;
}

void usage_error(const std::string& message) { throw Failure(kExitUsage, message); }

std::string_view status_name(int status) {
  for (const NamedStatus& named : kStatusNames)
    if (named.status == status) return named.name;
  return {};
}

std::string status_text(int status) {
  const std::string code = hex(static_cast<std::uint32_t>(status));
  const std::string_view name = status_name(status);
  if (!name.empty()) return std::string(name) + " (" + code + ")";
  return "driver result " + std::to_string(status) + " (" + code + ")";
}

void check(int status, std::string_view function) {
  if (status == 0) return;
  Json detail{
      {"function", function},
      {"status", status},
      {"status_name", status_name(status).empty() ? Json(nullptr) : Json(status_name(status))}};
  throw Failure(kExitRefused, std::string(function) + ": " + status_text(status),
                std::move(detail));
}

std::int64_t parse_integer(std::string_view text, std::string_view what, std::int64_t min,
                           std::int64_t max) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  int base = 10;
  if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
    base = 16;
    digits.remove_prefix(2);
  }
  std::uint64_t magnitude = 0;
  const auto [end, error] =
      std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
  if (digits.empty() || error != std::errc{} || end != digits.data() + digits.size())
    usage_error(std::string(what) + " must be a number, not '" + std::string(text) + "'");
  const bool fits = negative ? magnitude <= static_cast<std::uint64_t>(-(min + 1)) + 1
                             : magnitude <= static_cast<std::uint64_t>(max);
  const std::int64_t value = negative ? -static_cast<std::int64_t>(magnitude - 1) - 1
                                      : static_cast<std::int64_t>(magnitude);
  if (!fits || value < min || value > max)
    usage_error(std::string(what) + " " + std::string(text) + " is out of range (" +
                std::to_string(min) + " to " + std::to_string(max) + ")");
  return value;
}

double parse_real(std::string_view text, std::string_view what) {
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc{} || end != text.data() + text.size() ||
      !std::isfinite(value))
    usage_error(std::string(what) + " must be a number, not '" + std::string(text) + "'");
  return value;
}

Board::Board() {
  if (QevaIO_Open(&handle_) == -1)
    throw Failure(kExitRefused, "cannot open /dev/kovrane: is the kovrane driver loaded?");
}

Board::~Board() { QevaIO_Close(handle_); }

std::uint32_t Board::di_total() const { return g_DevDiTotal; }
std::uint32_t Board::do_total() const { return g_DevDoTotal; }
std::uint32_t Board::ai_total() const { return g_DevAiTotal; }
bool Board::identified() const { return g_DevType != 0 && g_DevType != DEV_TYPE_UNKNOWN; }
std::string Board::model() const { return model_of_type(g_DevType); }

void Board::check_di(std::int64_t channel) const {
  check_channel(channel, di_total(), "digital input", *this);
}
void Board::check_do(std::int64_t channel) const {
  check_channel(channel, do_total(), "digital output", *this);
}
void Board::check_ai(std::int64_t channel) const {
  check_channel(channel, ai_total(), "analog input", *this);
}

std::int32_t channel_argument(const std::string& text, const Board& board,
                              void (Board::*check)(std::int64_t) const) {
  const std::int64_t channel = parse_integer(text, "channel", 0, 255);
  (board.*check)(channel);
  return static_cast<std::int32_t>(channel);
}

void redirect_library_output() {
  std::fflush(stdout);
  g_output = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (g_output < 0) g_output = STDOUT_FILENO;
  const int target = options().verbose ? ::dup(STDERR_FILENO) : ::open("/dev/null", O_WRONLY);
  if (target >= 0) {
    ::dup2(target, STDOUT_FILENO);
    ::close(target);
  }
  // Unbuffered, so the library's lines keep their place among the tool's messages.
  std::setvbuf(stdout, nullptr, _IONBF, 0);
}

void print(std::string_view text) { write_all(g_output, text); }

void print_json(const Json& document) {
  print(document.dump(2, ' ', false, Json::error_handler_t::replace) + "\n");
}

bool output_is_terminal() { return ::isatty(g_output) == 1; }

std::string Table::text() const {
  std::vector<std::size_t> widths;
  for (const auto& row : rows_) {
    widths.resize(std::max(widths.size(), row.size()));
    for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
  }
  std::string text;
  for (const auto& row : rows_) {
    if (row.empty()) continue;
    std::string line;
    for (std::size_t i = 0; i < row.size(); ++i) {
      line += row[i];
      if (i + 1 < row.size()) line += std::string(widths[i] - row[i].size() + 2, ' ');
    }
    text += line + "\n";
  }
  return text;
}

void report(const Json& document, const std::function<std::string()>& human) {
  if (options().json)
    print_json(document);
  else
    print(human());
}

std::string hex(std::uint64_t value, int digits) {
  std::array<char, 24> buffer{};
  std::snprintf(buffer.data(), buffer.size(), "0x%0*llx", digits,
                static_cast<unsigned long long>(value));
  return buffer.data();
}

std::string on_off(bool value) { return value ? "on" : "off"; }

std::vector<int> bits(std::uint32_t word, std::uint32_t count) {
  std::vector<int> values;
  for (std::uint32_t n = 0; n < count && n < 32; ++n) values.push_back((word >> n) & 1U);
  return values;
}

void set_action(CLI::App* command, std::function<void()> action, bool has_subcommands) {
  command->callback([action = std::move(action), has_subcommands] {
    // A subcommand's action wins over its parent's, whichever callback runs first.
    if (!has_subcommands || !g_action) g_action = action;
  });
}

}  // namespace qevactl

using namespace qevactl;

int main(int argc, char** argv) {
  CLI::App app{
      "qevactl: inspect and drive the I/O board of a QEVA controller through libqevaapi.\n"
      "Exit codes: 0 success, 1 the board or driver refused, 2 usage error.",
      "qevactl"};
  app.fallthrough();
  app.require_subcommand(1);
  app.add_flag("--json", options().json, "Print one JSON document instead of tables");
  app.add_flag("-v,--verbose", options().verbose,
               "Show the library's own lines (on standard error)");

  add_device_commands(app);
  add_digital_commands(app);
  add_config_commands(app);
  add_timing_commands(app);
  add_counter_commands(app);
  add_analog_commands(app);
  add_flash_command(app);
  add_watch_command(app);

  try {
    // CLI11 would only say that a command is required.
    for (int i = 1; i < argc; ++i) {
      const std::string_view argument = argv[i];
      if (argument.starts_with('-')) continue;
      bool known = false;
      for (const CLI::App* command : app.get_subcommands({}))
        known = known || command->check_name(std::string(argument));
      if (!known) throw CLI::ParseError("unknown command '" + std::string(argument) + "'", 2);
      break;
    }
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    if (error.get_exit_code() == 0) return app.exit(error);  // --help
    std::string message = error.what();
    std::replace(message.begin(), message.end(), '\n', ' ');
    std::cerr << "qevactl: " << message << " (see qevactl --help)\n";
    if (std::any_of(argv + 1, argv + argc,
                    [](const char* a) { return a == std::string_view("--json"); }))
      print_json(Json{{"error", {{"message", message}, {"exit_code", kExitUsage}}}});
    return kExitUsage;
  }

  redirect_library_output();
  try {
    if (g_action) g_action();
    return kExitOk;
  } catch (const Failure& failure) {
    std::fflush(stdout);
    std::cerr << "qevactl: " << failure.what() << "\n";
    if (options().json) {
      Json error{{"message", failure.what()}, {"exit_code", failure.exit_code()}};
      error.update(failure.detail());
      print_json(Json{{"error", error}});
    }
    return failure.exit_code();
  } catch (const std::exception& error) {
    std::cerr << "qevactl: " << error.what() << "\n";
    return kExitRefused;
  }
}
