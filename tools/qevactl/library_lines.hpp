// The library's own lines, taken through its log handler so that standard output carries only
// the tool's output: they go to standard error with --verbose and nowhere otherwise, and a
// capture lets a command read the lines of the calls it makes (the library reports some
// outcomes only there, e.g. the status of a failed identification inside QevaIO_Open).
#pragma once

#include <string>

namespace qevactl {

// Installs the handler; called once, before any other library call.
void route_library_lines();

// Collects every library line while it lives (captures do not nest).
class LibraryLineCapture {
 public:
  LibraryLineCapture();
  ~LibraryLineCapture();
  LibraryLineCapture(const LibraryLineCapture&) = delete;
  LibraryLineCapture& operator=(const LibraryLineCapture&) = delete;

  const std::string& text() const { return text_; }
  void add(const char* bytes, std::size_t length) { text_.append(bytes, length); }

 private:
  std::string text_;
};

}  // namespace qevactl
