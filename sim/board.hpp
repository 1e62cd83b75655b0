// The simulated kovrane board: what the maker's driver and board would answer to each request,
// plus controls for tests (fault injection, replaced answers, the request log).
//
// One board per process; every descriptor opened on /dev/kovrane talks to it. Requests are served
// under the board's lock. Tests change the state members directly while no request is in flight.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "analog_state.hpp"
#include "bootloader_state.hpp"
#include "digital_state.hpp"
#include "model.hpp"
#include "module_state.hpp"
#include "state_file.hpp"

namespace sim {

// The result a real driver gives for a request it refuses.
inline constexpr int kRefused = -1;

struct LoggedRequest {
  std::uint32_t code;
  bool null_address;
  std::vector<std::uint8_t> bytes;  // the record as the library sent it
};

enum class FailMode {
  Once,    // the next call of the code fails, later ones are served
  Always,  // every call fails until clear_faults()
  OnCall,  // only the n-th call (counting from 1, from now on) fails
};

// What the board is, apart from its test controls: the state a state file keeps.
struct BoardState {
  // Every family as a new board of `model_name` has it.
  void reset(std::string_view model_name);

  ModelInfo model;
  std::string firmware_version;
  DigitalState digital;
  ModuleState module;
  AnalogState analog;
  BootloaderState bootloader;
};

class Board;
// Answers one request: reads and writes the record in place and returns the driver's result.
using Answer = std::function<int(Board&, std::span<std::uint8_t> record)>;

class Board : public BoardState {
 public:
  Board();

  // A fresh board of the given model (any name text is answered as given), openable, with no
  // faults, no replaced answers, an empty log (still kept if it was) and real sleeping.
  void reset(std::string_view model = "QEVA-3140");
  // Changes only the name the board answers with.
  void set_model_name(std::string name);
  void set_firmware_version(std::string version) { firmware_version = std::move(version); }
  void set_openable(bool openable) { openable_ = openable; }

  void fail(std::uint32_t code, int result, FailMode mode = FailMode::Always, unsigned call = 1);
  void clear_faults();
  struct Fault {
    int result;
    FailMode mode;
    unsigned remaining_calls;  // OnCall: calls to let through before the failing one
  };
  // The pending faults by request code (kept in the state file).
  std::map<std::uint32_t, Fault> faults() const;
  void set_faults(std::map<std::uint32_t, Fault> faults);
  // Replaces the board's answer to `code` until reset().
  void answer(std::uint32_t code, Answer answer);

  // The request log grows with every request, so it is kept only when a test asks for it: a
  // program under the simulator (qevad for days) keeps none. Turning it off empties it.
  void keep_request_log(bool keep);
  bool keeps_request_log() const;
  // The log since it was last emptied; reading a log that is not kept is a test's mistake
  // (std::logic_error), never an empty log.
  std::vector<LoggedRequest> requests() const;
  std::size_t request_count(std::uint32_t code) const;
  void clear_requests();

  // sleep() from the program under test: with fast sleeping it returns at once and is counted.
  void set_fast_sleep(bool fast) { fast_sleep_ = fast; }
  bool fast_sleep() const { return fast_sleep_; }
  unsigned sleep_calls() const { return sleep_calls_; }
  std::uint64_t slept_seconds() const { return slept_seconds_; }
  void count_sleep(unsigned seconds);

  // The device node, as the interposer sees it. The node descriptors are kept without a lock:
  // close() of any descriptor asks is_node, also from inside a request (a sanitizer's report),
  // and must neither wait for serve() nor take its lock.
  bool openable() const { return openable_; }
  // 0, or the errno value of a refused open: every slot for a node descriptor taken (EMFILE),
  // or a state file that cannot be read or kept (EIO, said on standard error).
  int node_opened(int fd);
  bool is_node(int fd) const;
  void node_closed(int fd);
  unsigned opens() const { return opens_.load(std::memory_order_relaxed); }
  // How many node descriptors a process can hold open at once.
  static constexpr std::size_t kMaxNodes = 256;

  // Serves one request on a node descriptor. With a state file, a request whose board cannot
  // be read or kept fails with kRefused (errno EIO) and says why on standard error.
  int serve(std::uint32_t code, void* address);

  // Keeps the board in that file from the next request on (KOVRANE_SIM_STATE, kovrane-sim);
  // nothing: in this process only.
  void keep_in(std::optional<StateFile> file);
  // The file in use, or nullptr.
  StateFile* state_file() { return state_file_ ? &*state_file_ : nullptr; }

 private:
  int serve_record(std::uint32_t code, void* address);
  static int refused(std::uint32_t code, const StateError& error);
  bool take_fault(std::uint32_t code, int& result);
  int dispatch(std::uint32_t code, std::span<std::uint8_t> record);

  mutable std::mutex mutex_;
  std::array<std::atomic<int>, kMaxNodes> nodes_;  // open node descriptors, -1 a free slot
  std::map<std::uint32_t, Fault> faults_;
  std::map<std::uint32_t, Answer> answers_;
  std::vector<LoggedRequest> log_;
  bool keep_log_ = false;
  bool openable_ = true;
  bool fast_sleep_ = false;
  std::atomic<unsigned> opens_ = 0;
  unsigned sleep_calls_ = 0;
  std::uint64_t slept_seconds_ = 0;
  std::optional<StateFile> state_file_;
};

// The process's board.
Board& board();

// Little helpers for handlers: native-order fields at a byte offset of a record.
template <typename T>
T field(std::span<const std::uint8_t> record, std::size_t offset) {
  T value{};
  std::memcpy(&value, record.data() + offset, sizeof value);
  return value;
}
template <typename T>
void set_field(std::span<std::uint8_t> record, std::size_t offset, T value) {
  std::memcpy(record.data() + offset, &value, sizeof value);
}

}  // namespace sim
