// The panel's live updates as Server-Sent Events, on the server's io_context. The feed holds the
// board document as it is now; each stream gets it whole first (`snapshot`), then only what
// changed (`change`), then, while nothing changes, only its `heartbeat`. A change is given to
// the feed once, checked once against the document (what equals it is dropped, so no event
// repeats a value), formatted once, and the same bytes go to every stream. Streams are
// connections in their streaming phase: no thread each, and nothing is made before the first
// one arrives. A stream that cannot take its events in time is closed; its page connects again
// and starts from a new snapshot, so nothing is queued for a slow client beyond one backlog.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/steady_timer.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "connection.hpp"
#include "json_text.hpp"

namespace qevad::http {

// Changes as the stream sends them: {"set": {KEY: VALUE}, "channels": {KEY: {"N": VALUE}}},
// `set` for whole members, `channels` for entries of an array member. Merges `more` into
// `into`, later values winning.
void merge_changes(nlohmann::json& into, const nlohmann::json& more);

class EventFeed {
 public:
  using Clock = std::chrono::steady_clock;
  struct Timing {
    Clock::duration min_interval;  // between two change events that were not sent at once
    Clock::duration heartbeat;     // the longest silence of a stream
  };

  EventFeed(const asio::any_io_executor& executor, Timing timing, std::size_t max_streams);
  EventFeed(const EventFeed&) = delete;
  EventFeed& operator=(const EventFeed&) = delete;

  // A whole new document (the first, or one of another shape): sent as changes to the streams
  // open, member by member, like any other change.
  void replace(nlohmann::json document);
  // What changed, in the stream's form. Sent at once when `at_once` (a write's outcome) or when
  // the last change event is `min_interval` old; otherwise merged and sent when it is.
  void change(const nlohmann::json& changes, bool at_once);

  // The document's text, as GET /api/board answers it; empty before the first document.
  const std::string& document_text();
  bool has_document() const { return !document_.is_null(); }

  bool full() const { return streams_.size() >= max_streams_; }
  std::size_t streams() const { return streams_.size(); }
  // A new stream: its snapshot now, then what every stream gets.
  void add(const std::shared_ptr<Connection>& connection);
  // Called once the last stream has gone (noticed within an eighth of the heartbeat).
  void when_empty(std::function<void()> callback) { when_empty_ = std::move(callback); }
  // Closes every stream and stops the timers.
  void stop();

  // One event in the wire format ("event: NAME\ndata: JSON\n\n").
  static std::string format(const std::string& event, const nlohmann::json& data);

 private:
  struct Stream {
    std::shared_ptr<Connection> connection;
    Clock::time_point last_sent;
  };

  // The changes of `changes` that differ from the document, applied to it.
  nlohmann::json apply(const nlohmann::json& changes);
  void flush();
  void broadcast(const std::shared_ptr<const std::string>& bytes);
  void tick();

  Timing timing_;
  std::size_t max_streams_;
  nlohmann::json document_;
  std::string document_text_;
  bool text_stale_ = true;
  std::shared_ptr<const std::string> snapshot_;  // for new streams; null when stale
  std::vector<Stream> streams_;
  nlohmann::json pending_;  // changes held back by min_interval
  Clock::time_point last_change_{};
  asio::steady_timer hold_;       // ends min_interval
  asio::steady_timer heartbeat_;  // runs while there are streams
  bool ticking_ = false;
  bool holding_ = false;
  bool stopped_ = false;
  std::shared_ptr<const std::string> heartbeat_bytes_;
  std::function<void()> when_empty_;
};

}  // namespace qevad::http
