/*
 * Chooses the recorded event that answers a call and, when none fits, words how the run parted
 * from its trace. The state, a used mark for each event and the divergence text, is handed in and
 * can be saved as text, so several processes can carry on one replay. Calls must come in the
 * recorded order; in keyed mode, requests that only read are found by code and fields instead, and
 * the ordered search passes over them. The first divergence is final: later calls get no event.
 */
#include "trace_replay.hpp"

#include <algorithm>

namespace sim::trace {
namespace {

constexpr std::size_t kUnusedListed = 10;

// The order of the fields does not matter; comparing sizes first rules out extra fields in the
// call.
bool same_fields(const Fields& recorded, const Fields& asked) {
  return recorded.size() == asked.size() &&
         std::ranges::all_of(recorded, [&](const FieldValue& value) {
           return std::ranges::find(asked, value) != asked.end();
         });
}

// Opens and closes match by kind alone, so different open flags are no divergence.
bool matches(const Event& event, const Call& call) {
  if (event.kind != call.kind) return false;
  if (event.kind != EventKind::Request) return true;
  return event.code == call.code && event.null_address == call.null_address &&
         same_fields(event.fields, call.fields);
}

// Must agree with the test in Replay::answer: a read skipped by the ordered search but not looked
// up by key could never be answered.
bool keyed_kind(const Event& event) {
  return event.kind == EventKind::Request && event.shape != nullptr && only_reads(*event.shape);
}

std::string kind_name(EventKind kind) {
  switch (kind) {
    case EventKind::Open:
      return "open";
    case EventKind::Close:
      return "close";
    case EventKind::Request:
      break;
  }
  return "request";
}

std::string describe_request(std::uint32_t code, const RecordShape* shape, bool null_address,
                             const Fields& fields) {
  return "request " + code_text(code) + " " + describe(shape, fields) +
         (null_address ? " (null address)" : "");
}

std::string describe_event(const Event& event) {
  if (event.kind != EventKind::Request) return kind_name(event.kind);
  return describe_request(event.code, event.shape, event.null_address, event.fields);
}

std::string describe_call(const Call& call) {
  if (call.kind != EventKind::Request) return kind_name(call.kind);
  return describe_request(call.code, call.shape, call.null_address, call.fields);
}

// Cuts the value out of the one-field description: in "R {a=12}", 8 characters with '=' at 4, it
// takes 8 - 4 - 2 = 2 characters from 5, "12".
std::string value_text(const RecordShape* shape, const Fields& fields, const std::string& name) {
  const auto found = std::ranges::find(fields, name, &FieldValue::name);
  if (found == fields.end()) return "(none)";
  const std::string text = describe(shape, {*found});  // "NAME {field=value}"
  const std::size_t equals = text.find('=');
  return text.substr(equals + 1, text.size() - equals - 2);
}

// One line per field whose value differs, in the record's order.
std::string differences(const Event& expected, const Call& actual) {
  // A different kind or code ends the comparison, since the fields of two unlike requests have
  // nothing to be compared with.
  if (expected.kind != actual.kind)
    return "  event: expected " + kind_name(expected.kind) + ", actual " + kind_name(actual.kind) +
           "\n";
  if (expected.kind != EventKind::Request) return {};
  if (expected.code != actual.code)
    return "  code: expected " + code_text(expected.code) + ", actual " + code_text(actual.code) +
           "\n";
  std::string lines;
  if (expected.null_address != actual.null_address)
    lines += std::string("  address: expected ") + (expected.null_address ? "null" : "a record") +
             ", actual " + (actual.null_address ? "null" : "a record") + "\n";
  // The codes are equal here, so one shape's field names serve both sides. A field absent from
  // both reads "(none)" twice and gives no line.
  for (const Field& field : expected.shape->fields) {
    const std::string name(field.name);
    const std::string want = value_text(expected.shape, expected.fields, name);
    const std::string got = value_text(actual.shape, actual.fields, name);
    if (want != got)
      lines.append("  ")
          .append(name)
          .append(": expected ")
          .append(want)
          .append(", actual ")
          .append(got)
          .append("\n");
  }
  return lines;
}

}  // namespace

// Three events with the first and last used, and no divergence, give "101" and a newline.
std::string ReplayState::save() const {
  std::string text;
  for (const bool done : used) text += done ? '1' : '0';
  return text + "\n" + divergence;
}

ReplayState ReplayState::load(const std::string& text, std::size_t events) {
  ReplayState state;
  state.used.assign(events, false);
  // Marks that are missing count as unused and surplus ones are ignored, so an empty session file
  // loads as a fresh replay.
  const std::size_t end = std::min(text.find('\n'), text.size());
  for (std::size_t at = 0; at < end && at < events; ++at) state.used[at] = text[at] == '1';
  if (end < text.size()) state.divergence = text.substr(end + 1);
  return state;
}

// In keyed mode reads are passed over, so one that the program never repeats does not hold up the
// writes after it.
const Event* Replay::next_in_order(const ReplayState& state) const {
  for (std::size_t at = 0; at < trace_.events.size(); ++at) {
    if (state.used[at] || (keyed_ && keyed_kind(trace_.events[at]))) continue;
    return &trace_.events[at];
  }
  return nullptr;
}

// The first unused recording of this read; once all are used, the last of them again.
const Event* Replay::keyed_read(ReplayState& state, const Call& call) const {
  // Lets a program poll more often than it did when recorded: if the same read was answered 5 and
  // then 7, the third and later reads get 7.
  const Event* again = nullptr;
  for (std::size_t at = 0; at < trace_.events.size(); ++at) {
    const Event& event = trace_.events[at];
    if (!matches(event, call)) continue;
    if (!state.used[at]) {
      state.used[at] = true;
      return &event;
    }
    again = &event;
  }
  return again;
}

void Replay::diverge(ReplayState& state, const Event* expected, const Call& call) const {
  // Nothing is left in order, though in keyed mode some reads may still be unused.
  if (expected == nullptr) {
    state.divergence =
        "diverged after the last recorded event: expected the end of the trace, "
        "actual " +
        describe_call(call) + "\n";
    return;
  }
  state.divergence = "diverged at seq " + std::to_string(expected->seq) + " (line " +
                     std::to_string(expected->line) + "): expected " + describe_event(*expected) +
                     ", actual " + describe_call(call) + "\n" + differences(*expected, call);
}

const Event* Replay::answer(ReplayState& state, const Call& call) const {
  // Keeps the first divergence as the report, since later mismatches would mostly follow from it.
  if (!state.divergence.empty()) return nullptr;
  if (keyed_ && call.kind == EventKind::Request && call.shape != nullptr &&
      only_reads(*call.shape)) {
    if (const Event* event = keyed_read(state, call)) return event;
    state.divergence = "diverged: " + describe_call(call) + " was never recorded\n";
    return nullptr;
  }
  const Event* expected = next_in_order(state);
  if (expected == nullptr || !matches(*expected, call)) {
    diverge(state, expected, call);
    return nullptr;
  }
  // The pointer leads into the events vector, so the distance from its start is the index. The
  // mark is set only after a match; an event that the run diverged from stays in the unused
  // report.
  state.used[static_cast<std::size_t>(expected - trace_.events.data())] = true;
  return expected;
}

// Empty when every event was used. With 12 unused, the count says 12, the first ten are named, and
// ", ..." stands for the others.
std::string Replay::unused_report(const ReplayState& state) const {
  std::vector<const Event*> unused;
  for (std::size_t at = 0; at < trace_.events.size(); ++at)
    if (!state.used[at]) unused.push_back(&trace_.events[at]);
  if (unused.empty()) return {};
  std::string text = std::to_string(unused.size()) + " recorded event" +
                     (unused.size() == 1 ? "" : "s") + " unused:";
  for (std::size_t at = 0; at < unused.size() && at < kUnusedListed; ++at) {
    const Event& event = *unused[at];
    text += (at == 0 ? " seq " : ", seq ") + std::to_string(event.seq) + " (" +
            (event.kind == EventKind::Request ? std::string(event.shape->name)
                                              : kind_name(event.kind)) +
            ")";
  }
  if (unused.size() > kUnusedListed) text += ", ...";
  return text + "\n";
}

}  // namespace sim::trace
