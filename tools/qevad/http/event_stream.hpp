// The panel's live updates as Server-Sent Events. One hub holds the latest board document; each
// client has a stream that starts with the whole document and then sends only what changed,
// coalesced: at most one change event per interval carrying the latest value of each channel
// that differs from what this client was last sent. A heartbeat marks a quiet stream as alive.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace qevad::http {

using Clock = std::chrono::steady_clock;

// What differs from `before` to `after`, two documents of the same shape: {"set": {key: value}}
// for a member that is no array of equal length, {"channels": {key: {"N": value}}} for the
// elements of an array member that changed. Empty when they are equal.
nlohmann::json document_changes(const nlohmann::json& before, const nlohmann::json& after);

class EventHub {
 public:
  struct Timing {
    Clock::duration min_interval;  // between two change events to one client
    Clock::duration heartbeat;     // longest silence on a stream
  };
  explicit EventHub(Timing timing) : timing_(timing) {}

  // A new board document; streams wake and send what changed.
  void publish(nlohmann::json document);
  // The latest document, or null before the first.
  std::shared_ptr<const nlohmann::json> latest() const;
  // Wakes every stream for good; their next events are none.
  void stop();
  bool stopped() const;

  const Timing& timing() const { return timing_; }

 private:
  friend class EventStream;
  Timing timing_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::shared_ptr<const nlohmann::json> latest_;
  std::uint64_t generation_ = 0;
  bool stopped_ = false;
};

// One client's stream. next() blocks until the next event is due and returns it in the wire
// format ("event: ...\ndata: ...\n\n"), or nothing once the hub has stopped.
class EventStream {
 public:
  explicit EventStream(EventHub& hub) : hub_(hub) {}
  std::optional<std::string> next();

  static std::string format(const std::string& event, const nlohmann::json& data);

 private:
  EventHub& hub_;
  std::shared_ptr<const nlohmann::json> sent_;  // the document as this client knows it
  std::uint64_t sent_generation_ = 0;
  Clock::time_point last_event_{};
};

}  // namespace qevad::http
