// What the qevactl end-to-end tests share beyond tool_run: text checks, JSON lines, and qevactl
// run on a terminal (util-linux script gives it one).
#pragma once

#include <string>
#include <vector>

#include "tool_run.hpp"

namespace e2e {

inline bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Standard output read as one JSON document per line.
inline std::vector<Json> json_lines(const std::string& out) {
  std::vector<Json> lines;
  std::size_t at = 0;
  while (at < out.size()) {
    const std::size_t end = out.find('\n', at);
    try {
      lines.push_back(Json::parse(out.substr(at, end - at)));
    } catch (const Json::parse_error& error) {
      ADD_FAILURE() << "not a JSON line: " << out.substr(at, end - at) << ": " << error.what();
    }
    at = end == std::string::npos ? out.size() : end + 1;
  }
  return lines;
}

class QevactlTest : public ToolTest {
 protected:
  // qevactl ARGS with its standard input, output and error on one terminal (all in `out`),
  // `input` typed on it.
  Result on_terminal(const std::vector<std::string>& arguments,
                     const std::string& input = "") const {
    std::string command;
    for (const auto& [name, value] : environment()) command += name + "='" + value + "' ";
    command += QEVACTL;
    for (const std::string& argument : arguments) command += " '" + argument + "'";
    return run({"script", "-q", "-e", "-c", command, "/dev/null"}, {}, Streams{input, {}});
  }
};

}  // namespace e2e
