#include "board.hpp"

#include <cerrno>
#include <charconv>
#include <cstring>

#include "arguments.hpp"
#include "failure.hpp"
#include "library_lines.hpp"
#include "qevaapi.h"

namespace qevactl {
namespace {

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
  constexpr std::string_view kFailed = "lib: GetModuleName() failed! ret=0x";
  const std::size_t at = lines.find(kFailed);
  if (at == std::string::npos) return 0;
  const char* digits = lines.data() + at + kFailed.size();
  std::uint32_t status = 0;
  std::from_chars(digits, lines.data() + lines.size(), status, 16);
  return static_cast<int>(status);
}

// Why the node did not open, with the likely cause only where errno points to one: a missing
// node or one without a driver behind it, or a user outside the node's group. Anything else (a
// simulator that refused its state file: EIO) is said as it is.
std::string open_failure(int error) {
  std::string message = "cannot open /dev/kovrane";
  if (error == 0) return message;
  message += std::string(": ") + std::strerror(error);
  if (error == ENOENT || error == ENXIO || error == ENODEV)
    message += ": is the kovrane driver loaded?";
  else if (error == EACCES || error == EPERM)
    message += ": is this user in the node's group (qevad when the package set it up)?";
  return message;
}

}  // namespace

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

Board::Board() {
  const LibraryLineCapture lines;
  errno = 0;
  if (QevaIO_Open(&handle_) == -1) throw Failure(kExitRefused, open_failure(errno));
  if (identified()) return;
  if (const int status = identification_status(lines.text()); status != 0) {
    QevaIO_Close(handle_);
    throw refusal(status, "GetModuleName", "identification");
  }
}

Board::~Board() { QevaIO_Close(handle_); }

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
  if (!identified())
    usage_error("the board is not identified (its model is unknown to the library), so its " +
                noun + "s are unknown");
  if (total(family) == 0) usage_error("the " + model() + " has no " + noun + "s");
}

std::int32_t Board::channel(std::string_view text, Family family) const {
  require(family);
  return static_cast<std::int32_t>(
      number_argument(text, family_noun(family), 0, total(family) - 1, " on the " + model()));
}

}  // namespace qevactl
