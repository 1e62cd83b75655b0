// Answering a program's calls on the device node from a trace. Strict by default: each call
// must be the next recorded event (a request: the same code and the same caller's fields). In
// keyed mode the requests that only read are matched by code and fields wherever they were
// recorded, and answered again when the program asks more often than it did; opens, closes and
// the other requests still follow their recorded order.
//
// The first call that does not match is the divergence; from then on every call fails. The
// state of a replay is shared by the processes of one run through a session file, so it is
// kept apart from the trace and saved as text.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "trace_format.hpp"

namespace sim::trace {

// A call of the program being replayed, read on this machine.
struct Call {
  EventKind kind = EventKind::Request;
  std::uint32_t code = 0;
  const RecordShape* shape = nullptr;  // nullptr: a code the driver does not know
  bool null_address = false;
  Fields fields;  // the caller's fields
};

struct ReplayState {
  std::vector<bool> used;  // per recorded event
  std::string divergence;  // its report; empty until the replay diverges

  std::string save() const;
  // A saved state of a trace of `events` events (empty text: a new replay).
  static ReplayState load(const std::string& text, std::size_t events);
};

class Replay {
 public:
  Replay(const Trace& trace, bool keyed) : trace_(trace), keyed_(keyed) {}

  // The recorded event that answers `call`, marked used; or nullptr when the replay has
  // diverged, at this call or before (the report of the first divergence is kept in `state`).
  const Event* answer(ReplayState& state, const Call& call) const;

  // "N recorded events unused: seq 14 (request REQ_...), ...", or empty when every event was.
  std::string unused_report(const ReplayState& state) const;

 private:
  const Event* next_in_order(const ReplayState& state) const;
  const Event* keyed_read(ReplayState& state, const Call& call) const;
  void diverge(ReplayState& state, const Event* expected, const Call& call) const;

  const Trace& trace_;
  bool keyed_;
};

}  // namespace sim::trace
