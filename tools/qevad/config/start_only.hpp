// What a running qevad takes only at start: which front ends run and where they listen. A
// reload that changes one of these is refused whole (main.cpp), naming them, so that a
// "configuration reloaded" never hides a setting that was not applied.
#pragma once

#include <string>
#include <vector>

namespace qevad {

struct Config;

// The keys ("http.enabled", "modbus.listen") whose change from `running` to `next` needs a
// restart; empty when `next` can be applied by a reload.
std::vector<std::string> start_only_changes(const Config& running, const Config& next);

}  // namespace qevad
