// Captures every byte written to standard output (file descriptor 1) between start and stop.
#pragma once

#include <string>

namespace test {

class StdoutCapture {
 public:
  StdoutCapture();
  ~StdoutCapture();
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;

  // Ends the capture and returns what was written.
  std::string stop();

 private:
  int saved_ = -1;
  int file_ = -1;
};

// Runs `body` and returns what it wrote to standard output.
template <typename Body>
std::string captured_stdout(Body&& body) {
  StdoutCapture capture;
  body();
  return capture.stop();
}

}  // namespace test
