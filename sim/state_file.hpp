// The simulated board kept in a file, so that several processes (one qevactl command after
// another, or kovrane-sim) share one board. Named by KOVRANE_SIM_STATE or kovrane-sim --state;
// its text is state_format.hpp's.
//
// Every request and every node open runs inside a StateSync: under an exclusive flock on
// "<file>.lock" it loads the board from the file, and afterwards writes the board back (to a
// fresh temporary renamed over the old one) when anything changed. So processes take turns and
// the file is always whole, which also lets a reader do without the lock.
//
// Neither file is followed through a symbolic link (the default lives in the shared /tmp, where
// anyone could plant one): a link, or anything but a regular file, is refused, as is a state
// file past kMaxStateSize or whose text is not a kept board. A refused file is never written.
//
// The file is the board: the model, the firmware version, each family's state and the pending
// faults. The other KOVRANE_SIM_ variables describe a new board only: when the file does not
// exist yet, or when KOVRANE_SIM_MODEL names another model than the file's.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

namespace sim {

class Board;

inline constexpr std::size_t kMaxStateSize = std::size_t{1024} * 1024;

// A state file that cannot be read or written: the message names the file and the reason.
class StateError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct StateFile {
  std::string path;
  bool model_from_environment = false;  // KOVRANE_SIM_MODEL named the board's model
  // Variables that described the board before the file was read; an existing file makes them
  // moot, which the first load says.
  std::vector<std::string> new_board_variables;
  bool loaded_once = false;
};

// Reads the board kept in `path` into `board`, without the lock and without writing anything.
// False when there is no such file yet (the board stays as it is); throws StateError.
bool read_state_file(const std::string& path, Board& board);

// The model the file in `path` names, or an empty text when it names none (or cannot be read).
std::string kept_model(const std::string& path);

// One turn on the kept board (see above). `Replace` starts the file anew whatever it holds now
// (kovrane-sim reset): the board is not loaded, and save() always writes.
class StateSync {
 public:
  enum class Mode { Load, Replace };
  // Throws StateError.
  StateSync(Board& board, StateFile& file, Mode mode = Mode::Load);
  ~StateSync();
  StateSync(const StateSync&) = delete;
  StateSync& operator=(const StateSync&) = delete;

  // Writes the board back if it changed; throws StateError, leaving the old file as it was.
  void save();

 private:
  Board& board_;
  StateFile& file_;
  int lock_ = -1;
  bool write_always_ = false;
  std::string before_;
};

}  // namespace sim
