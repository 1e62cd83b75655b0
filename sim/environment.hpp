// Configuration of the simulated board from the simulator's own environment variables, for
// programs run under LD_PRELOAD. The library itself reads no environment variable.
//
//   KOVRANE_SIM_MODEL=QEVA-3105   the name the board answers (default QEVA-3140)
//   KOVRANE_SIM_FIRMWARE=2.1.0    the firmware version text
//   KOVRANE_SIM_NO_NODE=1         /dev/kovrane cannot be opened
//   KOVRANE_SIM_DI=0x15           digital input states, bit n for input n
//   KOVRANE_SIM_FAIL=0x1005:-1[:once],...   requests that fail with the given result
//   KOVRANE_SIM_FAST_SLEEP=1      sleep() returns at once
//   KOVRANE_SIM_STATE=FILE        keep the board in FILE, shared by processes (state_file.hpp)
#pragma once

namespace sim {

class Board;
void apply_environment(Board& board);

}  // namespace sim
