// The search behind every tool's "did you mean": the known names nearest to a mistyped word.
// Each tool words its own message around the names found.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qeva::text {

// The fewest one-character insertions, deletions and substitutions that turn `a` into `b`.
inline std::size_t edit_distance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// The names at the least edit distance from `word`, in the order given, if that distance is at
// most `max_distance`; else none.
inline std::vector<std::string> closest_names(std::string_view word,
                                              const std::vector<std::string>& names,
                                              std::size_t max_distance) {
  std::vector<std::string> found;
  std::size_t best = max_distance + 1;
  for (const std::string& name : names) {
    const std::size_t distance = edit_distance(word, name);
    if (distance < best) {
      best = distance;
      found.clear();
    }
    if (distance == best) found.push_back(name);
  }
  return found;
}

}  // namespace qeva::text
