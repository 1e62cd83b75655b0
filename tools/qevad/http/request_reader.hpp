// HTTP/1.x requests read from the bytes a connection received, every part bounded: the request
// line, the count and total size of the header lines, the body. It knows bytes and requests,
// not sockets: the connection hands it what has arrived and takes complete requests off the
// front, so pipelined requests come out one by one, in order. Anything it cannot frame for
// certain (a repeated or non-numeric Content-Length, a transfer coding, a folded header) is
// refused, and the connection closes after the refusal: what follows could not be told apart.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qevad::http {

struct RequestLimits {
  std::size_t request_line = 8192;  // 414 beyond
  std::size_t header_lines = 64;    // 431 beyond
  std::size_t header_bytes = 8192;  // all header lines together; 431 beyond
  std::size_t body = 1024;          // 413 beyond
};

struct HeaderField {
  std::string name;  // lower case
  std::string value;
};

struct Request {
  std::string method;
  std::string target;  // as sent: the path, then any query
  int minor_version = 1;
  std::vector<HeaderField> headers;
  std::string body;
  bool keep_alive = true;  // the client may send another request on this connection

  // The value of the header named `name` (lower case), or null when it was not sent.
  const std::string* header(std::string_view name) const;
  std::string path() const;  // the target without its query
};

enum class ReadState { incomplete, complete, refused };

struct ReadResult {
  ReadState state = ReadState::incomplete;
  std::size_t size = 0;  // complete: the bytes the request took from the front
  Request request;       // complete
  int status = 0;        // refused: the status to answer
  std::string reason;    // refused: why, for the reply's body
};

// Where the scan of a request's head has got to, so that bytes trickling in are looked at once
// each. Start each request with a fresh one.
struct ReadProgress {
  std::size_t scanned = 0;       // the head's complete lines end here
  std::size_t header_start = 0;  // the first header line starts here (0: request line not read)
  std::size_t lines = 0;         // header lines read
  std::size_t head_end = 0;      // the head is complete up to here (0: not yet)
};

// The first request in `bytes`: complete, refused, or incomplete while nothing read so far
// breaks a limit (so a connection never holds more than the limits allow).
ReadResult read_request(std::string_view bytes, const RequestLimits& limits,
                        ReadProgress& progress);

}  // namespace qevad::http
