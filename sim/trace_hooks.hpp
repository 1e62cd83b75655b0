// What the interposer calls for the device node while a trace is recorded or replayed, as the
// environment asks (kovrane-sim record and replay set it):
//
//   KOVRANE_SIM_RECORD=TRACE           append every open, request and close of /dev/kovrane
//                                      to TRACE, passed on to the next layer (the real driver)
//   KOVRANE_SIM_RECORD_SIMULATOR=1     ... answered by the simulated board instead
//   KOVRANE_SIM_REPLAY=TRACE           answer them from TRACE: no driver, no simulated board
//   KOVRANE_SIM_REPLAY_SESSION=FILE    the replay's progress, shared by the run's processes
//   KOVRANE_SIM_REPLAY_KEYED=1         reads matched by code and fields, in any order
#pragma once

#include <cstdint>

namespace sim::trace {

// The node's three calls as one layer answers them.
struct NodeCalls {
  int (*open)(int flags);
  int (*request)(int fd, std::uint32_t code, void* address);
  int (*close)(int fd);
};
struct Layers {
  NodeCalls simulated;  // the simulated board
  NodeCalls next;       // the next layer: libc, and the real driver behind it
};

// Whether this process records or replays (read from the environment once).
bool tracing();
// Whether `fd` is a node descriptor opened while tracing.
bool traced_node(int fd);

int open_node(int flags, const Layers& layers);
int request(int fd, std::uint32_t code, void* address, const Layers& layers);
int close_node(int fd, const Layers& layers);

}  // namespace sim::trace
