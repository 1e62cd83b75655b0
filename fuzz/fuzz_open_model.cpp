// QevaIO_Open against a board that answers any model name the driver can carry: at most 31
// characters and the terminator in the 32-byte buffer. The device profile and the exact lines
// written are checked; a name must never be taken as a format.
#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <cctype>
#include <cstdint>
#include <string>
#include <string_view>

#include "board.hpp"
#include "qevaapi.h"
#include "support.hpp"

namespace {

// The profile expected for one name. Analog outputs have no column because the check expects 0 for
// every known model.
struct Model {
  std::string_view name;
  std::uint32_t type, di, doo, ai;
};
constexpr std::array<Model, 3> kModels{{{"QEVA-3120", 0x3120, 12, 12, 0},
                                        {"QEVA-3140", 0x3140, 8, 8, 0},
                                        {"QEVA-3105", 0x3105, 5, 4, 8}}};

// The size test keeps b[i] in range and stops a mere prefix from matching. The casts matter
// because toupper is undefined for negative char values other than EOF.
bool same_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(a[i])) !=
        std::toupper(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// Kept for the whole run, since standard output stays redirected into its memory file.
fuzz::CapturedStdout* output = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  output = new fuzz::CapturedStdout;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const bool name_fails = input.ConsumeBool();
  const int failure = input.ConsumeIntegral<int>();
  std::string sent = input.ConsumeRemainingBytesAsString();
  if (sent.size() > 31) sent.resize(31);
  // "QEVA-3105", a NUL and more bytes count as "QEVA-3105"; without a NUL, find gives npos and the
  // whole text is kept.
  const std::string name = sent.substr(0, sent.find('\0'));  // what the driver's text holds

  sim::Board& board = sim::board();
  board.reset(sent);
  // A drawn failure of 0 would mean success, so it counts as no failure here and in the expected
  // lines below.
  if (name_fails && failure != 0) board.fail(0x1001, failure);
  // 77 is no total or type in the table and not DEV_TYPE_UNKNOWN, so a value left alone can be
  // told from one written.
  constexpr std::uint32_t kBefore = 77;
  g_DevType = g_DevDiTotal = g_DevDoTotal = g_DevAiTotal = g_DevAoTotal = kBefore;

  output->clear();
  int stored = -1;
  const int handle = QevaIO_Open(&stored);
  // Read before the close, so only what the open wrote is compared.
  const std::string lines = output->text();
  fuzz::check(handle >= 0 && stored == handle, "the handle is returned and stored");
  QevaIO_Close(handle);

  std::string expected = "lib: kovrane device is opened successfully.\r\n";
  const Model* found = nullptr;
  if (name_fails && failure != 0) {
    char line[64];
    // The result is printed as unsigned hex: -1 gives 0xffffffff. The longest line, 46 characters
    // and a NUL, fits the buffer.
    std::snprintf(line, sizeof line, "lib: GetModuleName() failed! ret=0x%x \r\n",
                  static_cast<unsigned>(failure));
    expected += line;
  } else {
    // Joined as plain text, so a name such as "%s" must come out literally.
    expected += "lib: GetModuleName() = '" + name + "', ok.\r\n";
    for (const Model& model : kModels)
      if (same_ignoring_case(model.name, name)) {
        found = &model;
        break;
      }
  }
  if (found != nullptr) {
    // The table's spelling is expected here, while the line before keeps the board's: "qeva-3120"
    // is followed by "QEVA-3120".
    expected += "lib: The device is " + std::string(found->name) + ".\r\n";
    fuzz::check(g_DevType == found->type && g_DevDiTotal == found->di &&
                    g_DevDoTotal == found->doo && g_DevAiTotal == found->ai && g_DevAoTotal == 0,
                "profile of the identified model");
  } else {
    // Reached both for a failed name request and for a name outside the table.
    expected += "lib: The device is unknown!\r\n";
    fuzz::check(g_DevType == DEV_TYPE_UNKNOWN, "unknown device type");
    fuzz::check(g_DevDiTotal == kBefore && g_DevDoTotal == kBefore && g_DevAiTotal == kBefore &&
                    g_DevAoTotal == kBefore,
                "totals untouched by a failed identification");
  }
  fuzz::check(lines == expected, "lines written, byte for byte");
  return 0;
}
