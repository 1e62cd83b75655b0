/*
 * Shares one board handle between threads and feeds whole-board snapshots to subscribers from a
 * poller thread. Two mutexes divide the state: board_ is taken by turn() around the library calls,
 * poller_ covers the subscriber list, the interval and the poller's flags. Writes read their value
 * back inside the same turn, before another thread gets the board. poll_loop() gives up poller_
 * while it reads the board and while it runs callbacks, so a callback can itself use the board or
 * change the subscriptions.
 */
#include "board_owner.hpp"

#include <cerrno>
#include <cstring>

#include "qevaapi.h"

namespace qevad {

BoardOwner::BoardOwner() {
  // Cleared first, so an open that fails without setting errno does not report a leftover error.
  // It is saved below before building the message can change it.
  errno = 0;
  const int handle = QevaIO_Open(nullptr);
  if (handle < 0) {
    const int error = errno;
    throw BoardError(std::string("cannot open /dev/kovrane") +
                     (error != 0 ? std::string(": ") + std::strerror(error) : std::string()));
  }
  handle_ = handle;
  char name[QEVA_MODULE_NAME_SIZE] = {};
  char firmware[QEVA_FIRMWARE_VERSION_SIZE] = {};
  const int name_status = GetModuleName(handle_, name);
  if (g_DevType != DEV_TYPE_QEVA3120 && g_DevType != DEV_TYPE_QEVA3140 &&
      g_DevType != DEV_TYPE_QEVA3105) {
    // The destructor does not run for an object whose constructor throws, so the handle is closed
    // here.
    QevaIO_Close(handle_);
    throw BoardError(name_status == 0
                         ? "the board on /dev/kovrane is not a known model (it answered '" +
                               std::string(name) + "')"
                         : "the board on /dev/kovrane did not tell its model");
  }
  GetFirmwareVer(handle_, firmware);  // an unreadable version stays empty
  identity_.model = name;
  identity_.firmware = firmware;
  identity_.device_type = g_DevType;
  identity_.digital_inputs = g_DevDiTotal;
  identity_.digital_outputs = g_DevDoTotal;
  identity_.analog_inputs = g_DevAiTotal;
}

// The poller is joined before the handle is closed, since its snapshots use that handle.
BoardOwner::~BoardOwner() {
  stop_polling();
  QevaIO_Close(handle_);
}

namespace {

// Records the first failure of a turn.
void note(CallStatus& first, const char* function, int status) {
  // Assigns only the CallStatus part, so a BoardResult passed in keeps its value. The function
  // name is stored as a pointer, which is why callers pass string literals.
  if (status != 0 && first.ok()) first = CallStatus{status, function};
}

}  // namespace

// Runs inside a turn; calling turn() from here would lock board_ twice. A failed call does not
// stop the rest: if the counter of channel 2 fails, its latch and the analog values are still
// read.
Snapshot BoardOwner::read_snapshot(int handle) {
  Snapshot snapshot;
  snapshot.taken = std::chrono::system_clock::now();
  const unsigned di = identity_.digital_inputs;
  const unsigned ai = identity_.analog_inputs;
  CallStatus& failure = snapshot.failure;
  note(failure, "DIO_GetValues", DIO_GetValues(handle, 1, 1, &snapshot.inputs, &snapshot.outputs));
  snapshot.counters.assign(di, 0);
  snapshot.counting.assign(di, false);
  snapshot.latches.assign(di, false);
  for (unsigned ch = 0; ch < di; ++ch) {
    const auto channel = static_cast<std::int32_t>(ch);
    std::uint8_t counting = 0;
    std::uint8_t latch = 0;
    note(failure, "CNT_GetValue", CNT_GetValue(handle, channel, &snapshot.counters[ch]));
    note(failure, "CNT_GetStatus", CNT_GetStatus(handle, channel, &counting));
    note(failure, "ALM_GetLatchStatus", ALM_GetLatchStatus(handle, channel, &latch));
    snapshot.counting[ch] = counting != 0;
    snapshot.latches[ch] = latch != 0;
  }
  if (ai > 0) {
    // Each entry starts with status 255, not read. It stays so when the block call fails, and for
    // channels past QEVA_AI_BLOCK_SIZE.
    snapshot.analog.assign(ai, AnalogReading{});
    float values[QEVA_AI_BLOCK_SIZE] = {};
    std::uint8_t statuses[QEVA_AI_BLOCK_SIZE] = {};
    const int count = static_cast<int>(std::min<unsigned>(ai, QEVA_AI_BLOCK_SIZE));
    const int status = AI_GetFloatValues(handle, count, values, statuses);
    note(failure, "AI_GetFloatValues", status);
    for (int ch = 0; ch < count; ++ch) {
      if (status == 0) {
        snapshot.analog[ch].value = values[ch];
        snapshot.analog[ch].status = statuses[ch];
      }
      note(failure, "AI_GetInputRange", AI_GetInputRange(handle, ch, &snapshot.analog[ch].range));
    }
    note(failure, "AI_GetChannelEnabled", AI_GetChannelEnabled(handle, &snapshot.analog_enabled));
  }
  return snapshot;
}

Snapshot BoardOwner::snapshot() {
  return turn([this](int handle) { return read_snapshot(handle); });
}

BoardResult<bool> BoardOwner::set_output(unsigned channel, bool on) {
  BoardResult<bool> result;
  // DO_SetValue passes any channel to the driver: the bound is checked here.
  if (channel >= identity_.digital_outputs) {
    result.status = ERR_INVALID_PARAMETER;
    result.function = "DO_SetValue";
    return result;
  }
  turn([&](int handle) {
    note(result, "DO_SetValue",
         DO_SetValue(handle, static_cast<std::int32_t>(channel), on ? 1 : 0));
    std::uint32_t outputs = 0;
    if (result.ok()) note(result, "DIO_GetValues", DIO_GetValues(handle, 0, 1, nullptr, &outputs));
    // With outputs 0b0100, channel 2 gives true. After a failed write the word is still 0 and the
    // value false, so callers must look at the status first.
    result.value = ((outputs >> channel) & 1U) != 0;
  });
  return result;
}

BoardResult<bool> BoardOwner::set_counting(unsigned channel, bool counting) {
  BoardResult<bool> result;
  turn([&](int handle) {
    const auto ch = static_cast<std::int32_t>(channel);
    note(result, "CNT_SetStatus", CNT_SetStatus(handle, ch, counting ? 1 : 0));
    std::uint8_t now = 0;
    if (result.ok()) note(result, "CNT_GetStatus", CNT_GetStatus(handle, ch, &now));
    result.value = now != 0;
  });
  return result;
}

BoardResult<std::uint32_t> BoardOwner::clear_counter(unsigned channel) {
  BoardResult<std::uint32_t> result;
  turn([&](int handle) {
    const auto ch = static_cast<std::int32_t>(channel);
    note(result, "CNT_Clear", CNT_Clear(handle, ch));
    if (result.ok()) note(result, "CNT_GetValue", CNT_GetValue(handle, ch, &result.value));
  });
  return result;
}

BoardResult<bool> BoardOwner::clear_latch(unsigned channel) {
  BoardResult<bool> result;
  turn([&](int handle) {
    const auto ch = static_cast<std::int32_t>(channel);
    note(result, "ALM_SetLatchClear", ALM_SetLatchClear(handle, ch));
    std::uint8_t latch = 0;
    if (result.ok()) note(result, "ALM_GetLatchStatus", ALM_GetLatchStatus(handle, ch, &latch));
    result.value = latch != 0;
  });
  return result;
}

// ---- the poller ----------------------------------------------------------------------------

std::uint64_t BoardOwner::subscribe(Subscriber subscriber) {
  std::lock_guard lock(poller_);
  const std::uint64_t id = next_subscriber_++;
  // Ids rise and are not reused. The map is ordered by id, so callbacks run in order of
  // subscription.
  subscribers_.emplace(id, std::move(subscriber));
  return id;
}

void BoardOwner::unsubscribe(std::uint64_t id) {
  std::unique_lock lock(poller_);
  subscribers_.erase(id);
  // Once this returns the subscriber is not called again: wait out a round of calls in flight,
  // unless this is that round (a subscriber unsubscribing itself).
  if (std::this_thread::get_id() != thread_.get_id())
    dispatched_.wait(lock, [this] { return !dispatching_; });
}

void BoardOwner::start_polling(std::chrono::milliseconds interval) {
  std::lock_guard lock(poller_);
  interval_ = interval;
  // While the thread runs, a second call only changes the interval. After stop_polling() it is no
  // longer joinable and a new one starts, with stopping_ reset first or the loop would leave at
  // once.
  if (thread_.joinable()) return;
  stopping_ = false;
  thread_ = std::thread([this] { poll_loop(); });
}

void BoardOwner::set_poll_interval(std::chrono::milliseconds interval) {
  std::lock_guard lock(poller_);
  interval_ = interval;
  wake_.notify_all();
}

void BoardOwner::poll_now() {
  std::lock_guard lock(poller_);
  // The flag outlives the notification: a request made during a round makes the next wait return
  // at once. Several requests before that become one snapshot.
  poll_requested_ = true;
  wake_.notify_all();
}

void BoardOwner::stop_polling() {
  {
    std::lock_guard lock(poller_);
    stopping_ = true;
    wake_.notify_all();
  }
  // Joined without holding poller_, which the loop needs to see stopping_ and end. A subscriber
  // must not call this from its callback, as a thread cannot join itself.
  if (thread_.joinable()) thread_.join();
}

void BoardOwner::poll_loop() {
  std::unique_lock lock(poller_);
  while (!stopping_) {
    wake_.wait_for(lock, interval_, [this] { return stopping_ || poll_requested_; });
    if (stopping_) break;
    poll_requested_ = false;
    if (subscribers_.empty()) continue;
    lock.unlock();
    Snapshot snapshot = this->snapshot();
    lock.lock();
    snapshot.sequence = ++sequence_;
    // Called without the lock, so a subscriber may subscribe or unsubscribe meanwhile.
    std::vector<Subscriber> subscribers;
    for (const auto& [id, subscriber] : subscribers_) subscribers.push_back(subscriber);
    // Set under the same lock as the copying of the list. An unsubscribe() thus either comes first
    // and is not in the copy, or sees the flag and waits for the round to end.
    dispatching_ = true;
    lock.unlock();
    for (const Subscriber& subscriber : subscribers) subscriber(snapshot);
    lock.lock();
    dispatching_ = false;
    dispatched_.notify_all();
  }
}

}  // namespace qevad
