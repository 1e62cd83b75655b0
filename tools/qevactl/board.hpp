// The board a command works on, and its channel families.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qevactl {

// The channel families a command may need.
enum class Family { DigitalInputs, DigitalOutputs, AnalogInputs };

// The board, opened for the command's lifetime. A failed identification request is a refusal;
// a board that answers an unknown model is open but unidentified.
class Board {
 public:
  Board();
  ~Board();
  Board(const Board&) = delete;
  Board& operator=(const Board&) = delete;

  int handle() const { return handle_; }
  std::uint32_t total(Family family) const;
  bool identified() const;
  std::string model() const;

  // The one rule for a command on a family: a usage error when the board is not identified or
  // has none of that family.
  void require(Family family) const;
  // The channel argument `text` of `family`: the family required, the number within its range.
  std::int32_t channel(std::string_view text, Family family) const;

 private:
  int handle_ = -1;
};

// "digital input", "analog input", ...
std::string_view family_noun(Family family);

}  // namespace qevactl
