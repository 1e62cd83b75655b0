/*
 * Keeps the newest board document for all clients and works out what each one is sent next.
 * publish() swaps in a new document and raises the generation; each stream compares that with the
 * generation it last handled, so several publishes between two events merge into one difference.
 */
#include "event_stream.hpp"

#include <algorithm>

namespace qevad::http {

nlohmann::json document_changes(const nlohmann::json& before, const nlohmann::json& after) {
  nlohmann::json set = nlohmann::json::object();
  nlohmann::json channels = nlohmann::json::object();
  for (const auto& [key, value] : after.items()) {
    const auto old = before.find(key);
    if (old != before.end() && *old == value) continue;
    // Equal lengths allow a report by index: [true, false] becoming [true, true] yields {"1":
    // true} under the key in "channels". An array of a new length goes whole into "set".
    if (old != before.end() && old->is_array() && value.is_array() && old->size() == value.size()) {
      nlohmann::json changed = nlohmann::json::object();
      for (std::size_t n = 0; n < value.size(); ++n)
        if ((*old)[n] != value[n]) changed[std::to_string(n)] = value[n];
      channels[key] = std::move(changed);
    } else {
      set[key] = value;
    }
  }
  nlohmann::json changes = nlohmann::json::object();
  if (!set.empty()) changes["set"] = std::move(set);
  if (!channels.empty()) changes["channels"] = std::move(channels);
  return changes;
}

void EventHub::publish(nlohmann::json document) {
  {
    const std::lock_guard lock(mutex_);
    latest_ = std::make_shared<const nlohmann::json>(std::move(document));
    ++generation_;
  }
  changed_.notify_all();
}

std::shared_ptr<const nlohmann::json> EventHub::latest() const {
  const std::lock_guard lock(mutex_);
  return latest_;
}

void EventHub::stop() {
  {
    // Set under the mutex so that a stream between its check and its wait cannot miss the wake-up.
    const std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  changed_.notify_all();
}

bool EventHub::stopped() const {
  const std::lock_guard lock(mutex_);
  return stopped_;
}

std::string EventStream::format(const std::string& event, const nlohmann::json& data) {
  // dump() escapes line ends, so the data is one line whatever the board's texts hold.
  return "event: " + event + "\ndata: " + data.dump() + "\n\n";
}

std::optional<std::string> EventStream::next() {
  const EventHub::Timing& timing = hub_.timing_;
  std::unique_lock lock(hub_.mutex_);
  // The first heartbeat is counted from the first call, not from the stream's construction.
  if (last_event_ == Clock::time_point{}) last_event_ = Clock::now();
  for (;;) {
    if (hub_.stopped_) return std::nullopt;
    const Clock::time_point now = Clock::now();
    if (!sent_ && hub_.latest_) {
      sent_ = hub_.latest_;
      sent_generation_ = hub_.generation_;
      last_event_ = now;
      // Every (re)connection starts here; the browser retries a lost stream after a second.
      return "retry: 1000\n" + format("snapshot", *sent_);
    }
    const bool pending = sent_ && hub_.generation_ != sent_generation_;
    // With an interval of 100 ms and the last event at 0, publishes at 20 and 60 give one change
    // event at 100, holding the values of the second.
    if (pending && now >= last_event_ + timing.min_interval) {
      const std::shared_ptr<const nlohmann::json> latest = hub_.latest_;
      sent_generation_ = hub_.generation_;
      // The comparison runs unlocked so that it holds up neither publish() nor other streams. The
      // shared pointers keep both documents alive, and a publish meanwhile raises the generation,
      // which a later round notices.
      lock.unlock();
      nlohmann::json changes = document_changes(*sent_, *latest);
      sent_ = latest;
      // An equal document sends nothing and leaves last_event_ alone, so the heartbeat still falls
      // due on time.
      if (!changes.empty()) {
        last_event_ = now;
        return format("change", changes);
      }
      lock.lock();
      continue;
    }
    if (now >= last_event_ + timing.heartbeat) {
      last_event_ = now;
      return format("heartbeat", nlohmann::json::object());
    }
    Clock::time_point wake = last_event_ + timing.heartbeat;
    if (pending) wake = std::min(wake, last_event_ + timing.min_interval);
    // May wake early or for no reason; the loop then checks everything again.
    hub_.changed_.wait_until(lock, wake);
  }
}

}  // namespace qevad::http
