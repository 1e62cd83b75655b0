// Requests read from raw bytes: what is refused with which status, what waits for more, and
// pipelined requests taken off one by one.
#include <gtest/gtest.h>

#include "request_reader.hpp"

namespace qevad::http {
namespace {

// Feeds byte strings straight to read_request, without sockets, and checks whether it refuses
// them, asks for more or hands back a request. The limits are small so that short literals can
// break them. Most tests go through read(), which judges one string in a single call; the last one
// keeps a buffer and its ReadProgress across calls, as a caller receiving bytes piecemeal must. A
// complete result also tells how many bytes it used, which the caller removes before reading on.
const RequestLimits kLimits{.request_line = 64, .header_lines = 4, .header_bytes = 128, .body = 16};

// Progress starts fresh on each call, so the bytes are judged from their beginning and no case
// affects the next.
ReadResult read(std::string_view bytes) {
  ReadProgress progress;
  return read_request(bytes, kLimits, progress);
}

TEST(RequestReader, RefusesWhatCannotBeFramedOrBreaksALimit) {
  struct Case {
    const char* name;
    // A std::string because one case contains a NUL: it is built with its length, 10, where a
    // plain literal would end at the NUL.
    std::string bytes;
    int status;
  };
  // Put into the cases that are not about Host, so that an HTTP/1.1 request is not refused merely
  // for lacking it.
  const std::string host = "Host: a\r\n";
  // The unfinished cases are refused as soon as a limit is passed, without waiting for the line or
  // the headers to end: "GET /" and 64 letters make 69 bytes against 64, Host and A to D make 5
  // lines against 4, and 9 bytes of Host plus 123 of X make 132 against 128. A length of 17
  // against 16 is refused before any body arrives. The 23-digit length fits no 64-bit integer, yet
  // counts as too large (413), not malformed (400).
  const Case cases[] = {
      {"garbage request line", "GARBAGE\r\n\r\n", 400},
      {"blank request", "\r\n\r\n", 400},
      {"two blanks in the request line", "GET  / HTTP/1.1\r\n" + host + "\r\n", 400},
      {"target not a path", "GET http://a/ HTTP/1.1\r\n" + host + "\r\n", 400},
      {"unknown version", "GET / HTTP/2.0\r\n" + host + "\r\n", 505},
      {"not HTTP", "GET / FTP/1.0\r\n" + host + "\r\n", 400},
      {"request line too long, even unfinished", "GET /" + std::string(64, 'a'), 414},
      {"lone line feed", "GET / HTTP/1.1\n" + host + "\r\n", 400},
      {"NUL in a header", "GET / HTTP/1.1\r\n" + host + std::string("X: a\0b\r\n\r\n", 10), 400},
      {"folded header", "GET / HTTP/1.1\r\n" + host + "X: a\r\n b\r\n\r\n", 400},
      {"blank before the colon", "GET / HTTP/1.1\r\n" + host + "X : a\r\n\r\n", 400},
      {"no colon", "GET / HTTP/1.1\r\n" + host + "X\r\n\r\n", 400},
      {"too many header lines, even unfinished",
       "GET / HTTP/1.1\r\n" + host + "A: 1\r\nB: 1\r\nC: 1\r\nD: 1\r\n", 431},
      {"header lines too large, even unfinished",
       "GET / HTTP/1.1\r\n" + host + "X: " + std::string(120, 'x'), 431},
      {"HTTP/1.1 without Host", "GET / HTTP/1.1\r\n\r\n", 400},
      {"two Host", "GET / HTTP/1.1\r\n" + host + host + "\r\n", 400},
      {"two Content-Length",
       "POST / HTTP/1.1\r\n" + host +
           "Content-Length: 1\r\n"
           "Content-Length: 1\r\n\r\nxx",
       400},
      {"Content-Length abc", "POST / HTTP/1.1\r\n" + host + "Content-Length: abc\r\n\r\n", 400},
      {"Content-Length empty", "POST / HTTP/1.1\r\n" + host + "Content-Length:\r\n\r\n", 400},
      {"Content-Length signed", "POST / HTTP/1.1\r\n" + host + "Content-Length: +1\r\n\r\nx", 400},
      {"Content-Length with a tail", "POST / HTTP/1.1\r\n" + host + "Content-Length: 1 x\r\n\r\n",
       400},
      {"Content-Length too large", "POST / HTTP/1.1\r\n" + host + "Content-Length: 17\r\n\r\n",
       413},
      {"Content-Length beyond any number",
       "POST / HTTP/1.1\r\n" + host + "Content-Length: 99999999999999999999999\r\n\r\n", 413},
      {"chunked", "POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n1\r\nx\r\n",
       411},
  };
  for (const Case& c : cases) {
    const ReadResult result = read(c.bytes);
    EXPECT_EQ(result.state, ReadState::refused) << c.name;
    EXPECT_EQ(result.status, c.status) << c.name << ": " << result.reason;
  }
}

TEST(RequestReader, WaitsForWhatIsMissing) {
  // Each stops at another point: before the first byte, inside the version, before the blank line,
  // halfway through its line break, and one byte short of a body of 3.
  const char* cases[] = {
      "",
      "GET / HTT",
      "GET / HTTP/1.1\r\nHost: a\r\n",
      "GET / HTTP/1.1\r\nHost: a\r\n\r",
      "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nab",
  };
  for (const char* bytes : cases) EXPECT_EQ(read(bytes).state, ReadState::incomplete) << bytes;
}

TEST(RequestReader, ReadsTheRequestAndItsBody) {
  // The trailing "GET" is the start of a next request. It must stay out of the body and out of
  // `size`, which is why 3 is taken off below.
  const std::string bytes =
      "POST /api/outputs/1?x=1 HTTP/1.1\r\nHost: a\r\nContent-TYPE:  application/json \r\n"
      "Content-Length: 3\r\n\r\nabcGET";
  const ReadResult result = read(bytes);
  ASSERT_EQ(result.state, ReadState::complete) << result.reason;
  EXPECT_EQ(result.size, bytes.size() - 3);
  const Request& request = result.request;
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.path(), "/api/outputs/1");
  // The name is found whatever its case, and the blanks around the value are gone. header()
  // returns a pointer that the next line dereferences, so a null has to end the test here.
  ASSERT_NE(request.header("content-type"), nullptr);
  EXPECT_EQ(*request.header("content-type"), "application/json");
  EXPECT_EQ(request.body, "abc");
  EXPECT_TRUE(request.keep_alive);
}

TEST(RequestReader, WithoutALengthTheBodyIsEmpty) {
  // HTTP/1.1: no Content-Length and no transfer coding is an empty body, answered at once.
  const ReadResult result = read("POST /api/counters/0/stop HTTP/1.1\r\nHost: a\r\n\r\n");
  ASSERT_EQ(result.state, ReadState::complete);
  EXPECT_EQ(result.request.body, "");
}

TEST(RequestReader, KeepAliveFollowsTheVersionAndConnectionHeader) {
  struct Case {
    const char* bytes;
    bool keep_alive;
  };
  // The version sets the default, open for 1.1 and closed for 1.0, and the Connection header
  // overrides it. Its value is a list compared without regard to case, in which close wins over
  // keep-alive. The 1.0 requests also pass without Host.
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", true},
      {"GET / HTTP/1.1\r\nHost: a\r\nConnection: Keep-Alive, Close\r\n\r\n", false},
      {"GET / HTTP/1.0\r\n\r\n", false},
      {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true},
  };
  for (const Case& c : cases) {
    const ReadResult result = read(c.bytes);
    ASSERT_EQ(result.state, ReadState::complete) << c.bytes;
    EXPECT_EQ(result.request.keep_alive, c.keep_alive) << c.bytes;
  }
}

TEST(RequestReader, PipelinedRequestsComeOutInOrderFromBytesThatTrickleIn) {
  const std::string bytes =
      "GET /one HTTP/1.1\r\nHost: a\r\n\r\n"
      "POST /two HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\n\r\nhi"
      "GET /three HTTP/1.0\r\n\r\n";
  std::vector<std::string> paths;
  std::string buffer;
  ReadProgress progress;
  for (const char byte : bytes) {
    buffer += byte;
    // Reads until the buffer holds no whole request. The first request is complete at its 30th
    // byte; the next pass then sees an empty buffer and reports incomplete.
    for (;;) {
      const ReadResult result = read_request(buffer, kLimits, progress);
      // Applies to every prefix of the input: a request still arriving must never be mistaken for
      // a bad one.
      ASSERT_NE(result.state, ReadState::refused) << result.reason;
      if (result.state == ReadState::incomplete) break;
      paths.push_back(result.request.path() + ":" + result.request.body);
      buffer.erase(0, result.size);
      // Progress belongs to the request at the front of the buffer, so it starts anew once those
      // bytes are erased.
      progress = {};
    }
  }
  // "/two:hi" shows that the request was held back until both body bytes were there.
  EXPECT_EQ(paths, (std::vector<std::string>{"/one:", "/two:hi", "/three:"}));
  EXPECT_TRUE(buffer.empty());
}

}  // namespace
}  // namespace qevad::http
