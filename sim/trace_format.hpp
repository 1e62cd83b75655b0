// The trace: JSON Lines, a header line and then one line per event on the device node (open,
// request, close), each written whole as it happens. docs/trace.md describes every key.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "trace_shapes.hpp"

// This file is built with hidden visibility, so the JSON library it uses stays inside the
// simulator; what it offers is exported as the rest of the simulator is.
#define TRACE_API __attribute__((visibility("default")))

namespace sim::trace {

inline constexpr std::string_view kFormatName = "kovrane-trace";
inline constexpr int kFormatVersion = 1;
// A trace is loaded whole, by kovrane-sim and by every process it replays: one past this size
// (about a quarter of a million events) is refused rather than read until memory runs out.
inline constexpr std::size_t kMaxTraceSize = std::size_t{64} * 1024 * 1024;

struct Header {
  std::optional<std::string> library_version;  // when the traced program had loaded it
  std::optional<std::string> model;            // the board's answers, when they could be read
  std::optional<std::string> firmware;
  std::string architecture;  // of the recording machine, as uname tells it
  std::string byte_order;    // "little" or "big"
  std::string time;          // UTC, ISO 8601 with milliseconds
  std::int64_t unix_ms = 0;  // the same moment; events count their "ms" from it
  bool from_simulator = false;
};

enum class EventKind { Open, Request, Close };

struct Event {
  std::uint64_t seq = 0;
  std::int64_t ms = 0;
  std::int64_t pid = 0;
  EventKind kind = EventKind::Request;
  // Request: the code, the fields the caller filled and the whole record as sent. A code that
  // the driver does not know has no shape; a trace that holds one does not load.
  std::uint32_t code = 0;
  const RecordShape* shape = nullptr;
  bool null_address = false;
  Fields fields;
  std::string bytes;
  // What the driver wrote back, for requests whose record it writes.
  bool has_reply = false;
  Fields reply_fields;
  std::string reply_bytes;
  // Open: flags; every event: the result and errno (0 unless the call failed).
  int flags = 0;
  std::int64_t result = 0;
  int error = 0;
  std::size_t line = 0;  // where the reader found it
};

struct Trace {
  Header header;
  std::vector<Event> events;
  // The number of a last line cut short (a program killed while writing), which was left out.
  std::optional<std::size_t> cut_line;
};

// A trace that cannot be used, with the line at fault (1 for the header, 0 for the file).
class TRACE_API TraceError : public std::runtime_error {
 public:
  TraceError(std::size_t line, const std::string& message)
      : std::runtime_error(line == 0 ? message : "line " + std::to_string(line) + ": " + message),
        line_(line) {}
  std::size_t line() const { return line_; }

 private:
  std::size_t line_;
};

// One line each, ending in '\n'.
TRACE_API std::string header_line(const Header& header);
TRACE_API std::string event_line(const Event& event);

// Reads a whole trace, checking every line against the format and each record against its
// shape. Throws TraceError; lines after the last '\n' are a cut last line, not an error.
TRACE_API Trace read_trace(std::string_view text);
// The file at `path`; a file that cannot be read (or is no regular file, or is past
// kMaxTraceSize) is a TraceError of line 0. A FIFO is refused without waiting for a writer.
TRACE_API Trace load_trace(const std::string& path);

// The "seq" of a trace line (0 for the header), or nullopt for a line that is not one.
TRACE_API std::optional<std::uint64_t> sequence_of(std::string_view line);

// "0x1009", and "REQ_DO_SET_VALUE {channel=1, value=1}" for divergence reports.
TRACE_API std::string code_text(std::uint32_t code);
TRACE_API std::string describe(const RecordShape* shape, const Fields& fields);

}  // namespace sim::trace
