// The one owner of the board: it opens /dev/kovrane once, holds the only handle and performs
// every library call, one turn at a time (a mutex), whichever thread asks. Every front end of
// the daemon (Modbus TCP, HTTP + SSE, MQTT) is an adapter onto this class and knows nothing of
// the others.
//
// How a front end plugs in (see also docs/qevad.md):
// - Reading: snapshot() reads the whole board in one turn. For changes, subscribe(): the poller
//   thread reads a snapshot every [board] poll_interval_ms while anyone is subscribed and hands
//   it to every subscriber; diff it against the previous one yourself. The callback runs on the
//   poller thread: copy what you need and post it to your own executor, do not block there.
//   poll_now() asks for the next snapshot at once (after a write, say).
// - Writing: set_output, set_counting, clear_counter, clear_latch each run their call and read
//   the value back in the same turn; a BoardResult carries the read-back value, or the failing
//   library function and its status. Channels are checked against the board's totals first.
// - Anything else: turn(f) runs f(handle) as one turn; f calls the library with that handle.
//   Keep a turn short, it holds every other front end off the board.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace qevad {

// What the board said at opening; fixed for the daemon's life.
struct Identity {
  std::string model;              // "QEVA-3105"
  std::string firmware;           // the firmware version text
  std::uint32_t device_type = 0;  // DEV_TYPE_QEVA3120 / 3140 / 3105
  unsigned digital_inputs = 0;
  unsigned digital_outputs = 0;
  unsigned analog_inputs = 0;
};

// The outcome of a library call: status 0, or the failing function's name and its status.
struct CallStatus {
  int status = 0;
  const char* function = "";
  bool ok() const { return status == 0; }
};

template <class T>
struct BoardResult : CallStatus {
  T value{};
};

struct AnalogReading {
  float value = 0.0F;
  std::uint8_t status = 255;  // 0: valid; otherwise the board's status (255: not read)
  std::uint8_t range = 0;
};

// The whole board in one turn. Parts whose call failed keep their zero values; `failure` names
// the first call that failed.
struct Snapshot {
  std::chrono::system_clock::time_point taken;
  std::uint64_t sequence = 0;           // 1, 2, ... per poller snapshot; 0 from snapshot()
  std::uint32_t inputs = 0;             // bit n: digital input n
  std::uint32_t outputs = 0;            // bit n: digital output n
  std::vector<std::uint32_t> counters;  // per digital input
  std::vector<bool> counting;           // counter run flags, per digital input
  std::vector<bool> latches;            // alarm latches, per digital input
  std::vector<AnalogReading> analog;    // per analog input (QEVA-3105)
  std::uint8_t analog_enabled = 0;      // enable mask
  CallStatus failure;
};

class BoardError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class BoardOwner {
 public:
  using Subscriber = std::function<void(const Snapshot&)>;

  // Opens and identifies the board; throws BoardError with a sentence for the log when the
  // node cannot be opened or the board is not one of the known models.
  BoardOwner();
  ~BoardOwner();  // stops the poller, closes the handle
  BoardOwner(const BoardOwner&) = delete;
  BoardOwner& operator=(const BoardOwner&) = delete;

  const Identity& identity() const { return identity_; }

  template <class F>
  decltype(auto) turn(F&& f) {
    std::lock_guard lock(board_);
    return std::forward<F>(f)(handle_);
  }

  Snapshot snapshot();

  BoardResult<bool> set_output(unsigned channel, bool on);
  BoardResult<bool> set_counting(unsigned channel, bool counting);
  BoardResult<std::uint32_t> clear_counter(unsigned channel);  // the value afterwards
  BoardResult<bool> clear_latch(unsigned channel);             // the latch afterwards

  // Returns an id for unsubscribe(). Subscribing starts nothing by itself: start_polling().
  std::uint64_t subscribe(Subscriber subscriber);
  // After it returns, the subscriber is not called again.
  void unsubscribe(std::uint64_t id);
  void start_polling(std::chrono::milliseconds interval);
  void set_poll_interval(std::chrono::milliseconds interval);
  void poll_now();
  void stop_polling();

 private:
  Snapshot read_snapshot(int handle);
  void poll_loop();

  std::mutex board_;
  int handle_ = -1;
  Identity identity_;

  std::mutex poller_;
  std::condition_variable wake_;
  bool stopping_ = false;
  bool poll_requested_ = false;
  bool dispatching_ = false;  // the poller is calling subscribers (without the lock)
  std::condition_variable dispatched_;
  std::chrono::milliseconds interval_{500};
  std::map<std::uint64_t, Subscriber> subscribers_;
  std::uint64_t next_subscriber_ = 1;
  std::uint64_t sequence_ = 0;
  std::thread thread_;
};

}  // namespace qevad
