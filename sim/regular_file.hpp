// Reading a file that outside hands name (a state file, a trace) without being stalled or
// flooded by it: a FIFO or a device is refused without waiting for a writer, and a file past
// its size limit is refused without reading it all.
#pragma once

#include <cstddef>
#include <string>

namespace sim {

struct FileText {
  enum class Problem {
    None,        // `text` holds the whole file
    Missing,     // no such file
    Link,        // a symbolic link, where links are not followed
    NotRegular,  // a directory, a FIFO, a device...
    TooLarge,    // more than the limit
    CannotOpen,  // open failed with `error`
    CannotRead,  // fstat or read failed with `error`
  };
  Problem problem = Problem::None;
  int error = 0;
  std::string text;
};

enum class Links { Follow, Refuse };

FileText read_regular_file(const std::string& path, std::size_t limit, Links links);

// "is not a regular file", "is larger than 1024 KiB", "cannot open: Permission denied"...
// for a read that failed (not for Missing or Link, which each caller says in its own terms).
std::string problem_text(const FileText& file, std::size_t limit);

}  // namespace sim
