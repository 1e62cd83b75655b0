// The simulated board kept in a file, so that several processes (one qevactl command after
// another, or kovrane-sim) share one board. Named by KOVRANE_SIM_STATE.
//
// Every request and every node open runs inside a StateSync: under an exclusive flock on
// "<file>.lock" it loads the board from the file, and afterwards writes the board back (to a
// temporary file renamed over the old one) when anything changed. So processes take turns and
// the file is always whole.
//
// The file is the board: the model, the firmware version, each family's state and the pending
// faults. The other KOVRANE_SIM_ variables describe a new board only: when the file does not
// exist yet, or when KOVRANE_SIM_MODEL names another model than the file's.
#pragma once

#include <string>

namespace sim {

class Board;

// `model_from_environment`: the board's model was named by KOVRANE_SIM_MODEL.
void use_state_file(std::string path, bool model_from_environment = false);
// The file in use, or an empty text.
const std::string& state_file();

// The board's state as the file holds it, and back. Lines the reader does not know, or cannot
// read, are skipped; a file of another model sets up that model first.
std::string save_state(Board& board);
void load_state(Board& board, const std::string& text);

class StateSync {
 public:
  explicit StateSync(Board& board);
  ~StateSync();
  StateSync(const StateSync&) = delete;
  StateSync& operator=(const StateSync&) = delete;

 private:
  Board& board_;
  int lock_ = -1;
  bool write_always_ = false;
  std::string before_;
};

}  // namespace sim
