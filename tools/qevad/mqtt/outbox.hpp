// The changes that happen while the broker is away, kept in order for when it is back. Bounded:
// past the limit the oldest change goes, and is counted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <utility>

#include "mqtt/message.hpp"

namespace qevad::mqtt {

class Outbox {
 public:
  explicit Outbox(std::size_t limit) : limit_(limit) {}

  void push(Message message) {
    if (queue_.size() >= limit_) {
      queue_.pop_front();
      ++dropped_;
    }
    queue_.push_back(std::move(message));
  }
  // Everything kept, oldest first; the outbox is empty afterwards.
  std::deque<Message> take() { return std::exchange(queue_, {}); }

  std::size_t size() const { return queue_.size(); }
  std::uint64_t dropped() const { return dropped_; }  // since the start

 private:
  std::size_t limit_;
  std::deque<Message> queue_;
  std::uint64_t dropped_ = 0;
};

}  // namespace qevad::mqtt
