// The trace reader against any text: it loads a trace or throws TraceError, never anything
// else; and what it loads is written back into lines that read back the same.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "support.hpp"
#include "trace_format.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace sim::trace;
  Trace trace;
  try {
    trace = read_trace({reinterpret_cast<const char*>(data), size});
  } catch (const TraceError& error) {
    fuzz::check(error.line() >= 1, "an error names its line");
    return 0;
  }
  std::string text = header_line(trace.header);
  for (const Event& event : trace.events) text += event_line(event);
  const Trace again = read_trace(text);
  fuzz::check(again.events.size() == trace.events.size(), "events read back");
  for (std::size_t at = 0; at < trace.events.size(); ++at) {
    const Event& before = trace.events[at];
    const Event& after = again.events[at];
    fuzz::check(before.seq == after.seq && before.kind == after.kind &&
                    before.shape == after.shape && before.fields == after.fields &&
                    before.reply_fields == after.reply_fields && before.bytes == after.bytes &&
                    before.result == after.result,
                "an event reads back as written");
  }
  fuzz::check(again.header.model == trace.header.model, "the header reads back as written");
  return 0;
}
