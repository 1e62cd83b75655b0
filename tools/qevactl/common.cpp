// The shared machinery of qevactl's commands.
#include "common.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "library_lines.hpp"
#include "number_text.hpp"

namespace qevactl {
namespace {

// Written by the callbacks that set_action() installs and read through chosen_action(); empty
// until one of them has run.
std::function<void()> g_action;

struct NamedStatus {
  int status;
  std::string_view name;
};
constexpr std::array<NamedStatus, 10> kStatusNames{{
    {ERR_NULL_ARGUMENT, "ERR_NULL_ARGUMENT"},
    {ERR_INVALID_PARAMETER, "ERR_INVALID_PARAMETER"},
    {ERR_DEVICE_NOT_SUPPORTED, "ERR_DEVICE_NOT_SUPPORTED"},
    {ERR_FWDL_FILE_OPEN, "ERR_FWDL_FILE_OPEN"},
    {ERR_FWDL_ENTER_DOWNLOAD, "ERR_FWDL_ENTER_DOWNLOAD"},
    {ERR_FWDL_CHECKSUM, "ERR_FWDL_CHECKSUM"},
    {ERR_FWDL_TRANSFER, "ERR_FWDL_TRANSFER"},
    {ERR_FWDL_BUSY, "ERR_FWDL_BUSY"},
    {ERR_FWDL_IMAGE_REFUSED, "ERR_FWDL_IMAGE_REFUSED"},
    {ERR_FWDL_STOPPED, "ERR_FWDL_STOPPED"},
}};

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

// QevaIO_Open keeps the status of a failed model name request to itself; its line carries it:
// "lib: GetModuleName() failed! ret=0x%x \r\n".
int identification_status(const std::string& lines) {
  // Must match the library's line letter for letter up to the digits, or the failure goes
  // unnoticed and 0 is returned.
  constexpr std::string_view kFailed = "lib: GetModuleName() failed! ret=0x";
  const std::size_t at = lines.find(kFailed);
  if (at == std::string::npos) return 0;
  const char* digits = lines.data() + at + kFailed.size();
  // Parsed as unsigned because a negative status is printed as its 32-bit pattern: fffffffe
  // becomes -2 after the cast. Parsing stops at the space after the digits.
  std::uint32_t status = 0;
  std::from_chars(digits, lines.data() + lines.size(), status, 16);
  return static_cast<int>(status);
}

// "%g" drops trailing zeros, so a bound of 3600 reads "3600".
std::string bound_text(double value) {
  std::array<char, 32> text{};
  std::snprintf(text.data(), text.size(), "%g", value);
  return text.data();
}

}  // namespace

// One object for the whole program; the global flags are bound to its members.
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
  // Cast to 32 bits first, so that -1 shows as 0xffffffff and isn't widened to 16 digits.
  const std::string code = hex(static_cast<std::uint32_t>(status));
  const std::string_view name = status_name(status);
  if (!name.empty()) return std::string(name) + " (" + code + ")";
  return "driver result " + std::to_string(status) + " (" + code + ")";
}

// Builds the failure without throwing it, so that a caller can add context or clean up first, as
// Board's constructor does.
Failure refusal(int status, std::string_view function, std::string_view context) {
  Json detail{
      {"function", function},
      {"status", status},
      {"status_name", status_name(status).empty() ? Json(nullptr) : Json(status_name(status))}};
  std::string message = std::string(function) + ": " + status_text(status);
  if (!context.empty()) message = std::string(context) + ": " + message;
  return Failure(kExitRefused, message, std::move(detail));
}

// Any status other than 0 counts as a failure, positive ones included.
void check(int status, std::string_view function) {
  if (status != 0) throw refusal(status, function);
}

// `where` is put between the range and the rejected text, for example " on the QEVA-3120", and
// brings its own leading space.
std::int64_t number_argument(std::string_view text, std::string_view what, std::int64_t low,
                             std::int64_t high, std::string_view where) {
  const auto value = qeva::text::parse_integer<std::int64_t>(text, low, high);
  if (!value)
    usage_error(qeva::text::range_message(what, low, high) + std::string(where) + ", not '" +
                std::string(text) + "'");
  return *value;
}

double seconds_argument(std::string_view text, std::string_view what, double low, double high) {
  double value = 0;
  // The whole text must be consumed, so "5s" is refused. "nan" does parse, and both comparisons
  // with the bounds are false for it, which is why isfinite() is tested as well.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc{} || end != text.data() + text.size() ||
      !std::isfinite(value) || value < low || value > high)
    usage_error(std::string(what) + " must be a number of seconds from " + bound_text(low) +
                " to " + bound_text(high) + ", not '" + std::string(text) + "'");
  return value;
}

std::string_view family_noun(Family family) {
  switch (family) {
    case Family::DigitalInputs:
      return "digital input";
    case Family::DigitalOutputs:
      return "digital output";
    case Family::AnalogInputs:
      return "analog input";
  }
  return {};
}

// Opens the board and tells apart three outcomes: not opened, opened but with a failed model
// request, and opened but unidentified. The last one is no error here; require() refuses it when a
// command needs to know the channels.
Board::Board() {
  // Must be in place before QevaIO_Open, since the lines it collects are the source of the
  // identification status.
  const LibraryLineCapture lines;
  if (QevaIO_Open(&handle_) == -1)
    throw Failure(kExitRefused, "cannot open /dev/kovrane: is the kovrane driver loaded?");
  if (identified()) return;
  if (const int status = identification_status(lines.text()); status != 0) {
    // A constructor that throws gets no destructor call, so the handle has to be closed here.
    QevaIO_Close(handle_);
    throw refusal(status, "GetModuleName", "identification");
  }
}

Board::~Board() { QevaIO_Close(handle_); }

// The counts come from the library's globals and not from this object's handle.
std::uint32_t Board::total(Family family) const {
  switch (family) {
    case Family::DigitalInputs:
      return g_DevDiTotal;
    case Family::DigitalOutputs:
      return g_DevDoTotal;
    case Family::AnalogInputs:
      return g_DevAiTotal;
  }
  return 0;
}

bool Board::identified() const { return g_DevType != 0 && g_DevType != DEV_TYPE_UNKNOWN; }
std::string Board::model() const { return model_of_type(g_DevType); }

void Board::require(Family family) const {
  const std::string noun(family_noun(family));
  // Tested before the count, so that an unidentified board isn't reported as a model without such
  // channels.
  if (!identified())
    usage_error("the board is not identified (its model is unknown to the library), so its " +
                noun + "s are unknown");
  if (total(family) == 0) usage_error("the " + model() + " has no " + noun + "s");
}

std::int32_t Board::channel(std::string_view text, Family family) const {
  // Guarantees a total of at least 1. With 0, the unsigned total - 1 below would wrap to
  // 4294967295 and let nearly any number through.
  require(family);
  return static_cast<std::int32_t>(
      number_argument(text, family_noun(family), 0, total(family) - 1, " on the " + model()));
}

// Writes until all the text is out, since write() may take just a part of it. An interrupted call
// is repeated; a result of 0 is reported as an I/O error, as errno isn't set then.
void print(std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(STDOUT_FILENO, text.data(), text.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0)
      throw Failure(kExitRefused, std::string("cannot write standard output: ") +
                                      std::strerror(written < 0 ? errno : EIO));
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

void print_json(const Json& document) {
  // `replace` substitutes text that isn't valid UTF-8, where dump() would otherwise throw.
  print(document.dump(2, ' ', false, Json::error_handler_t::replace) + "\n");
}

std::string json_line(const Json& document) {
  // Indent -1 keeps the document on one line.
  return document.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

bool output_is_terminal() { return ::isatty(STDOUT_FILENO) == 1; }

std::string float_text(float value) {
  std::array<char, 32> text{};
  // Gives the shortest text that reads back as the same float. No terminating zero is written, so
  // the length comes from result.ptr.
  const auto result = std::to_chars(text.data(), text.data() + text.size(), value);
  return std::string(text.data(), result.ptr);
}

Json float_json(float value) {
  if (!std::isfinite(value)) return Json(nullptr);
  // The JSON library writes the shortest text of a double; the double read from the float's
  // shortest text has that same text.
  const std::string text = float_text(value);
  // Widening 0.1f directly would print as 0.10000000149011612; going through the text "0.1" keeps
  // it 0.1.
  double widened = 0;
  std::from_chars(text.data(), text.data() + text.size(), widened);
  return Json(widened);
}

// Two passes: the first finds the widest cell of each column, the second pads to it.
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
      // Pads to the column's width plus two spaces: "3" under "channel" gets 7 - 1 + 2 = 8. The
      // last cell isn't padded, so lines have no trailing spaces.
      if (i + 1 < row.size()) line += std::string(widths[i] - row[i].size() + 2, ' ');
    }
    text += line + "\n";
  }
  return text;
}

// `human` is a function so that the text is built only when it is going to be printed.
void report(const Json& document, const std::function<std::string()>& human) {
  if (options().json)
    print_json(document);
  else
    print(human());
}

// `digits` is a minimum: hex(10, 2) is "0x0a", while hex(300, 2) is "0x12c" and loses nothing.
std::string hex(std::uint64_t value, int digits) {
  std::array<char, 24> buffer{};
  std::snprintf(buffer.data(), buffer.size(), "0x%0*llx", digits,
                static_cast<unsigned long long>(value));
  return buffer.data();
}

std::string on_off(bool value) { return value ? "on" : "off"; }

std::vector<int> bits(std::uint32_t word, std::uint32_t count) {
  std::vector<int> values;
  // Lowest bit first: word 5 with count 3 gives 1, 0, 1. The limit of 32 matters because shifting
  // a 32-bit word by 32 is undefined.
  for (std::uint32_t n = 0; n < count && n < 32; ++n) values.push_back((word >> n) & 1U);
  return values;
}

// The callback just records the action, so nothing touches the board while CLI11 is still parsing.
void set_action(CLI::App* command, std::function<void()> action, bool has_subcommands) {
  command->callback([action = std::move(action), has_subcommands] {
    // A subcommand's action wins over its parent's, whichever callback runs first.
    if (!has_subcommands || !g_action) g_action = action;
  });
}

// The function is empty if no callback has run, so test it before calling.
const std::function<void()>& chosen_action() { return g_action; }

}  // namespace qevactl
