// The board document: what GET /api/board answers and the event stream's snapshot carries,
// made from the core's identity and snapshot by one table (board_document.cpp) from which
// docs/web.md's key list is checked (tests/web/test_board_document.cpp). Every array has one
// entry per channel of the board at hand, so the page needs no table of models; every entry
// says whether its value is current where it stands, and the document says whether the board
// is in error. The core's changes become the event stream's change entries here too, built for
// the changed channels only.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <span>
#include <string>

#include "core/board_core.hpp"

namespace qevad::http {

// What the document says of the panel itself.
struct PanelFacts {
  bool writes = false;
  std::chrono::milliseconds heartbeat{2000};
  bool confirm_outputs = true;
};

nlohmann::json board_document(const Identity& identity, const Snapshot& snapshot,
                              const PanelFacts& panel);

// What `changes` changed in the document, in the event stream's form ({"set": ..., "channels":
// ...}, see event_feed.hpp): the changed entries and the document's validity keys.
nlohmann::json document_changes(const Snapshot& snapshot, std::span<const Change> changes);

// The table of keys as Markdown rows (key, type, meaning), as docs/web.md lists them.
std::string board_document_keys();

}  // namespace qevad::http
