// The panel's request reader on arbitrary bytes: it never reads past what it was given, never
// holds more than its limits allow, and says the same of the same bytes whether they came at
// once or in pieces (the first byte of the input chooses the piece size), request after
// request as a pipelining client sends them.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "http/request_reader.hpp"
#include "support.hpp"

namespace {

using qevad::http::read_request;
using qevad::http::ReadProgress;
using qevad::http::ReadResult;
using qevad::http::ReadState;
using qevad::http::RequestLimits;

const RequestLimits kLimits{
    .request_line = 256, .header_lines = 8, .header_bytes = 512, .body = 64};

// What the reader makes of `bytes` fed `step` bytes at a time: one line per request or refusal.
std::vector<std::string> outcomes(std::string_view bytes, std::size_t step) {
  std::vector<std::string> seen;
  std::string buffer;
  ReadProgress progress;
  std::size_t fed = 0;
  while (fed < bytes.size()) {
    const std::size_t piece = std::min(step, bytes.size() - fed);
    buffer.append(bytes.substr(fed, piece));
    fed += piece;
    for (;;) {
      const ReadResult result = read_request(buffer, kLimits, progress);
      if (result.state == ReadState::incomplete) {
        fuzz::check(buffer.size() <= kLimits.request_line + kLimits.header_bytes + kLimits.body + 4,
                    "an incomplete request beyond the limits");
        break;
      }
      if (result.state == ReadState::refused) {
        fuzz::check(result.status >= 400 && result.status < 600, "a refusal without an error");
        seen.push_back("refused " + std::to_string(result.status));
        return seen;  // the connection closes
      }
      fuzz::check(result.size > 0 && result.size <= buffer.size(), "a request beyond the bytes");
      fuzz::check(result.request.body.size() <= kLimits.body, "a body beyond the limit");
      seen.push_back(result.request.method + " " + result.request.target + " " +
                     std::to_string(result.request.headers.size()) + " " + result.request.body);
      buffer.erase(0, result.size);
      progress = {};
    }
  }
  return seen;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t step = data[0] % 16 + 1;
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  fuzz::check(outcomes(bytes, bytes.size() + 1) == outcomes(bytes, step),
              "the same bytes read differently in pieces");
  return 0;
}
