/*
 * Keeps one JSON document and sends its changes to the open streams as events. replace() reduces a
 * whole new document to its differences from the current one, and change() updates the document at
 * once but may hold the event back. On that path apply() keeps only what really differs,
 * merge_changes() gathers it in pending_, and flush() formats it once and broadcasts it. add()
 * flushes before it sends a snapshot, so a new stream begins in step with the others. Two timers
 * drive the rest: hold_ for held changes and heartbeat_ for quiet streams.
 */
#include "event_feed.hpp"

#include <algorithm>
#include <charconv>
#include <optional>

namespace qevad::http {
namespace {

using nlohmann::json;

// What differs from `before` to `after`, in the stream's form.
json differences(const json& before, const json& after) {
  json changes = json::object();
  for (const auto& [key, value] : after.items()) {
    // A `before` that is no object has no members to compare, so every member of `after` counts as
    // new.
    const auto old = before.is_object() ? before.find(key) : before.end();
    if (old != before.end() && *old == value) continue;
    // With a = [1,2,3] before, [1,5,3] after gives {"channels":{"a":{"1":5}}}, while [1,5] has
    // another length and gives {"set":{"a":[1,5]}}.
    if (old != before.end() && old->is_array() && value.is_array() && old->size() == value.size()) {
      for (std::size_t n = 0; n < value.size(); ++n)
        if ((*old)[n] != value[n]) changes["channels"][key][std::to_string(n)] = value[n];
    } else {
      changes["set"][key] = value;
    }
  }
  return changes;
}

// The array index `text` names, if it is one of `array`'s.
std::optional<std::size_t> index_in(const json& array, const std::string& text) {
  std::size_t index = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), index);
  // The whole text must be one number: for an array of 4, "3" gives 3, while "4", "3x", "-1" and
  // an empty text give nothing.
  if (text.empty() || error != std::errc{} || end != text.data() + text.size() ||
      !array.is_array() || index >= array.size())
    return std::nullopt;
  return index;
}

}  // namespace

void merge_changes(json& into, const json& more) {
  if (const auto set = more.find("set"); set != more.end()) {
    for (const auto& [key, value] : set->items()) {
      into["set"][key] = value;
      // The whole value replaces entry changes gathered earlier for the same member; left in,
      // those older values would sit beside the newer one.
      if (const auto channels = into.find("channels"); channels != into.end()) {
        channels->erase(key);
        if (channels->empty()) into.erase("channels");
      }
    }
  }
  if (const auto channels = more.find("channels"); channels != more.end()) {
    for (const auto& [key, entries] : channels->items()) {
      // A member already set whole takes its entries' changes itself.
      json* whole = nullptr;
      if (const auto set = into.find("set"); set != into.end())
        if (const auto member = set->find(key); member != set->end()) whole = &*member;
      // Merging entry 1 = 7 into a set of a = [1,2] turns that set into [1,7] and adds nothing
      // under `channels`.
      for (const auto& [n, value] : entries.items()) {
        if (whole == nullptr)
          into["channels"][key][n] = value;
        else if (const auto index = index_in(*whole, n))
          (*whole)[*index] = value;
      }
    }
  }
}

std::string EventFeed::format(const std::string& event, const json& data) {
  // The text has its line ends escaped, so the data is one line whatever the board's texts hold.
  return "event: " + event + "\ndata: " + json_text(data) + "\n\n";
}

EventFeed::EventFeed(const asio::any_io_executor& executor, Timing timing, std::size_t max_streams)
    : timing_(timing),
      max_streams_(max_streams),
      hold_(executor),
      heartbeat_(executor),
      heartbeat_bytes_(std::make_shared<const std::string>(format("heartbeat", json::object()))) {}

json EventFeed::apply(const json& changes) {
  json applied = json::object();
  if (const auto set = changes.find("set"); set != changes.end()) {
    for (const auto& [key, value] : set->items()) {
      json& member = document_[key];
      if (member == value) continue;
      member = value;
      applied["set"][key] = value;
    }
  }
  if (const auto channels = changes.find("channels"); channels != changes.end()) {
    for (const auto& [key, entries] : channels->items()) {
      const auto member = document_.find(key);
      // Entries can only alter what exists: a member unknown to the document, or an index outside
      // its array, is dropped rather than created.
      if (member == document_.end()) continue;
      for (const auto& [n, value] : entries.items()) {
        const auto index = index_in(*member, n);
        if (!index || (*member)[*index] == value) continue;
        (*member)[*index] = value;
        applied["channels"][key][n] = value;
      }
    }
  }
  // Only marks the cached texts as outdated; document_text() and add() rebuild them when next
  // asked.
  if (!applied.empty()) {
    text_stale_ = true;
    snapshot_.reset();
  }
  return applied;
}

void EventFeed::replace(json document) {
  if (stopped_) return;
  // There is nothing yet to compare the first document with, so it is taken whole and makes no
  // change event.
  if (document_.is_null()) {
    document_ = std::move(document);
    text_stale_ = true;
    snapshot_.reset();
    return;
  }
  change(differences(document_, document), false);
}

void EventFeed::change(const json& changes, bool at_once) {
  if (stopped_ || document_.is_null()) return;
  const json applied = apply(changes);
  // An at_once change that alters nothing still sends whatever is being held back.
  if (applied.empty() && !(at_once && !pending_.is_null())) return;
  if (!applied.empty()) merge_changes(pending_, applied);
  // With a min_interval of 200 ms and the last event at 1000 ms, a change at 1050 is held until
  // 1200 and one at 1100 joins it, while a change at 1300 with nothing sent since goes out right
  // away.
  if (at_once || Clock::now() >= last_change_ + timing_.min_interval) return flush();
  if (holding_) return;
  holding_ = true;
  hold_.expires_at(last_change_ + timing_.min_interval);
  hold_.async_wait([this](const std::error_code& error) {
    // A cancelled wait, including one cancelled by the timer's destruction, ends here before it
    // touches the feed.
    if (error) return;
    holding_ = false;
    flush();
  });
}

void EventFeed::flush() {
  if (holding_) {
    hold_.cancel();
    holding_ = false;
  }
  if (pending_.is_null()) return;
  last_change_ = Clock::now();
  broadcast(std::make_shared<const std::string>(format("change", pending_)));
  // Null means that nothing is held, which change() and the check above rely on.
  pending_ = json();
}

void EventFeed::broadcast(const std::shared_ptr<const std::string>& bytes) {
  const Clock::time_point now = Clock::now();
  std::erase_if(streams_, [&](Stream& stream) {
    // A stream that does not take the bytes is dropped here, but when_empty_ is left to the next
    // tick.
    if (!stream.connection->send(bytes)) return true;
    // Any event counts as a sign of life and puts off the stream's heartbeat.
    stream.last_sent = now;
    return false;
  });
}

const std::string& EventFeed::document_text() {
  if (text_stale_) {
    document_text_ = document_.is_null() ? std::string() : json_text(document_);
    text_stale_ = false;
  }
  return document_text_;
}

void EventFeed::add(const std::shared_ptr<Connection>& connection) {
  if (stopped_ || full()) return connection->close();
  // What was held back goes first, so that the snapshot and the others agree from here on.
  flush();
  if (!snapshot_)
    // Every (re)connection starts here; the browser retries a lost stream after a second.
    snapshot_ =
        std::make_shared<const std::string>("retry: 1000\n" + format("snapshot", document_));
  // The stream joins the list only after its snapshot, so no change can reach it first, and the
  // flush above did not send it values the snapshot already holds.
  if (!connection->send(snapshot_)) return;
  streams_.push_back({connection, Clock::now()});
  if (!ticking_) {
    ticking_ = true;
    tick();
  }
}

// An eighth of the heartbeat apart: a stream silent for seven eighths of it gets its heartbeat,
// so none is silent longer than the heartbeat, and each gets about one per heartbeat.
void EventFeed::tick() {
  heartbeat_.expires_after(timing_.heartbeat / 8);
  heartbeat_.async_wait([this](const std::error_code& error) {
    if (error || stopped_) return;
    const Clock::time_point now = Clock::now();
    // With a heartbeat of 16 s the ticks are 2 s apart and quiet is 14 s: a stream silent for 13.9
    // s at one tick is served at the next, after about 15.9 s.
    const Clock::duration quiet = timing_.heartbeat - timing_.heartbeat / 8;
    std::erase_if(streams_, [&](Stream& stream) {
      if (!stream.connection->open()) return true;
      if (stream.connection->stalled(now)) {
        stream.connection->close();
        return true;
      }
      if (now - stream.last_sent < quiet) return false;
      if (!stream.connection->send(heartbeat_bytes_)) return true;
      stream.last_sent = now;
      return false;
    });
    if (streams_.empty()) {
      // Cleared before the callback, so that an add() made from it or later starts the ticks
      // again.
      ticking_ = false;
      if (when_empty_) when_empty_();
      return;
    }
    tick();
  });
}

void EventFeed::stop() {
  // Nothing resets this, so later documents and changes are ignored and add() closes what it is
  // given.
  stopped_ = true;
  hold_.cancel();
  heartbeat_.cancel();
  for (const Stream& stream : streams_) stream.connection->close();
  streams_.clear();
}

}  // namespace qevad::http
