// Traces: the record shapes by field name, the lines written and the strict reader.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "requests.hpp"
#include "trace_format.hpp"

namespace {

using namespace sim::trace;

const std::string kHeader =
    R"({"format":"kovrane-trace","version":1,"model":"QEVA-3105","firmware":"1.0.0",)"
    R"("architecture":"armv7l","byte_order":"little","time":"2026-12-18T23:00:00.000Z",)"
    R"("unix_ms":1797634800000,"from_simulator":true})"
    "\n";
// Carries seq 1, so whatever is appended after it must carry a higher number; joining it twice is
// the "seq goes back" case below.
const std::string kOpen =
    R"({"seq":1,"ms":0,"event":"open","path":"/dev/kovrane","flags":2,"result":3,"errno":0})"
    "\n";
// The fields and "bytes" tell the same record twice: channel 1 and value 1 pack into the word
// 0x0101, which reads 0101 in either byte order.
const std::string kSetOutput =
    R"({"seq":2,"ms":1,"event":"request","code":"0x1009","name":"REQ_DO_SET_VALUE",)"
    R"("fields":{"channel":1,"value":1},"bytes":"0101","result":0,"errno":0})"
    "\n";

// The span does not own the bytes: the vector must outlive it and must not be resized while it is
// in use.
std::span<const std::uint8_t> view(const std::vector<std::uint8_t>& bytes) { return bytes; }

// Walks the 51 codes from 0x1001 to 0x1033 and holds two tables against each other: the
// simulator's request shapes and the trace's record shapes must know the same codes. For records
// of fixed size it then proves that the fields leave no byte out.
TEST(TraceShapes, EveryRequestCodeHasFieldsCoveringItsRecord) {
  std::size_t known = 0;
  for (std::uint32_t code = 0x1001; code <= 0x1033; ++code) {
    const sim::RequestShape* request = sim::request_shape(code);
    const RecordShape* shape = record_shape(code);
    // Has to be an ASSERT: with a shape but no request, the code below would dereference a null
    // pointer.
    ASSERT_EQ(request == nullptr, shape == nullptr) << std::hex << code;
    if (shape == nullptr) continue;
    ++known;
    // Looking a shape up by its name must give the very same table entry, so two codes cannot
    // share a name.
    EXPECT_EQ(record_shape(shape->name), shape);
    // The round trip sizes its buffers from the request's fixed size, so other shapes stop here.
    // They are already counted in `known`.
    if (request->shape != sim::Shape::Fixed) continue;
    // Random bytes through both sides' fields and back: every byte is some field's.
    std::mt19937 random(code);
    // The generator is seeded with the code, so a failing record comes out the same on the next
    // run.
    std::vector<std::uint8_t> record(request->size);
    for (auto& byte : record) byte = static_cast<std::uint8_t>(random());
    // Starts as zeros so that a byte no field covers stays zero and shows up against the random
    // record.
    std::vector<std::uint8_t> rebuilt(request->size, 0);
    // Both sides write into the same buffer, because neither has to cover the record alone: a
    // counter's channel belongs to the request, its value to the reply.
    for (const Side side : {Side::Request, Side::Reply}) {
      const Fields fields = decode(*shape, view(record), side);
      EXPECT_EQ(check(*shape, fields, side), std::nullopt) << shape->name;
      encode(*shape, fields, rebuilt, side);
    }
    EXPECT_EQ(rebuilt, record) << shape->name;
  }
  // Three of the 51 codes have no shape. Adding or removing a request means changing this number
  // too.
  EXPECT_EQ(known, 48U);
}

// Fields carry values, not one machine's bytes: a packed channel word written from fields
// holds the channel in its high byte whatever the byte order.
TEST(TraceShapes, FieldsAreValuesNotBytes) {
  const RecordShape& shape = *record_shape(0x1009);
  std::vector<std::uint8_t> record(2);
  encode(shape, {{"channel", 3}, {"value", 1}}, record, Side::Request);
  std::uint16_t word = 0;
  // Read back in the machine's own byte order, which is what makes the check hold anywhere: on a
  // little-endian machine the two bytes are 01 03, on a big-endian one 03 01, and the word is
  // 0x0301 on both.
  std::memcpy(&word, record.data(), 2);
  EXPECT_EQ(word, 0x0301);

  // A record with different fields on each side: the channel comes first, and the answer's value
  // starts at byte 4 of 8.
  const RecordShape& counter = *record_shape(0x1019);
  std::vector<std::uint8_t> answer(8, 0);
  encode(counter, {{"value", 0x12345678}}, answer, Side::Reply);
  std::uint32_t value = 0;
  std::memcpy(&value, answer.data() + 4, 4);
  EXPECT_EQ(value, 0x12345678U);
  // Encoding the reply left the channel bytes at zero, and decoding the request side does not show
  // the value, which is the reply's.
  EXPECT_EQ(decode(counter, view(answer), Side::Request), (Fields{{"channel", 0}}));
}

// Having an answer is not enough to count as reading: a request that changes something on the
// board is refused here even when it also returns data.
TEST(TraceShapes, OnlyGetAndReadRequestsOnlyRead) {
  EXPECT_TRUE(only_reads(*record_shape(0x1005)));   // REQ_DIO_GET_VALUES
  EXPECT_TRUE(only_reads(*record_shape(0x1031)));   // REQ_FWDL_READ_MODE
  EXPECT_FALSE(only_reads(*record_shape(0x1008)));  // REQ_SET_WDT_TIMEOUT answers too
  EXPECT_FALSE(only_reads(*record_shape(0x102F)));  // the ASCII command
  EXPECT_FALSE(only_reads(*record_shape(0x1033)));  // a download packet
}

TEST(TraceFormat, LinesReadBackAsWritten) {
  Header header;
  header.model = "QEVA-3105";
  // The length is given because these are raw bytes, not text: one is above ASCII and one is a
  // control character, and both must survive the trip through JSON.
  header.firmware = std::string("v\xe9\x01", 3);  // any bytes the board answers
  header.architecture = "x86_64";
  header.byte_order = "little";
  header.time = "2026-12-18T23:00:00.000Z";
  header.unix_ms = 1797634800000;
  header.from_simulator = true;

  Event reading;
  reading.seq = 7;
  reading.ms = 12;
  reading.pid = 99;
  reading.code = 0x102A;
  reading.shape = record_shape(0x102A);
  reading.fields = {{"channel", 2}};
  // 16 bytes, mostly zeros, hence the explicit lengths: a plain literal would end at its first
  // zero. The first four are channel 2 in the little-endian order the header names.
  reading.bytes = std::string("\x02\0\0\0", 4) + std::string(12, '\0');
  reading.has_reply = true;
  reading.reply_fields = {{"text", "-1.5"}, {"status", 0}, {"padding", std::string(3, '\xff')}};
  // Deliberately does not match the reply fields, neither in content nor in length: the reader
  // must hand back the recorded bytes as they stand, not rebuild them from the fields.
  reading.reply_bytes = "anything";
  reading.result = -1;
  reading.error = 5;

  const std::string text = header_line(header) + event_line(reading);
  EXPECT_EQ(text.find_first_of("\x80\xff"), std::string::npos) << "plain ASCII";
  const Trace trace = read_trace(text);
  EXPECT_EQ(trace.header.firmware, header.firmware);
  // The version was never set, and must come back as absent rather than as an empty text.
  EXPECT_EQ(trace.header.library_version, std::nullopt);
  EXPECT_TRUE(trace.header.from_simulator);
  ASSERT_EQ(trace.events.size(), 1U);
  const Event& read = trace.events[0];
  EXPECT_EQ(read.seq, 7U);
  // Compares pointers: the reader finds the shape in the same table, so it is the same entry.
  EXPECT_EQ(read.shape, reading.shape);
  EXPECT_EQ(read.fields, reading.fields);
  EXPECT_EQ(read.bytes, reading.bytes);
  EXPECT_EQ(read.reply_fields, reading.reply_fields);
  EXPECT_EQ(read.reply_bytes, reading.reply_bytes);
  EXPECT_EQ(read.result, -1);
  EXPECT_EQ(read.error, 5);
  EXPECT_EQ(read.line, 2U);
}

// A recording that ends in the middle of a line is still usable: the events before the cut are
// kept, and the cut line's number is reported instead of an error being thrown.
TEST(TraceFormat, CutLastLineIsLeftOut) {
  const std::string whole = kHeader + kOpen + kSetOutput;
  // Starts at 1 because a cut of 0 would leave a complete two-line trace, and stays below the full
  // size so that the newline is always missing.
  for (std::size_t cut = 1; cut < kSetOutput.size(); cut += 7) {
    const Trace trace = read_trace(whole.substr(0, kHeader.size() + kOpen.size() + cut));
    ASSERT_EQ(trace.events.size(), 1U) << cut;
    EXPECT_EQ(trace.cut_line, 3U);
  }
  EXPECT_EQ(read_trace(whole).cut_line, std::nullopt);
}

// `line` is the line the error must name, counted from 1. `message` is a part of the error's text,
// so it may stop before details such as those after "not JSON: ".
struct BadTrace {
  const char* name;
  std::string text;
  std::size_t line;
  const char* message;
};

std::string request_line(const std::string& code_and_fields) {
  return R"({"seq":2,"ms":1,"event":"request",)" + code_and_fields +
         R"(,"result":0,"errno":0})"
         "\n";
}

// `depth` arrays around `inner`.
std::string nested(std::size_t depth, const std::string& inner = "1") {
  return std::string(depth, '[') + inner + std::string(depth, ']');
}

TEST(TraceFormat, BadTracesAreNamedWithTheirLine) {
  const std::string deep_fields = nested(100000);
  // Each text holds one mistake, placed so that the checks before it pass. A header cut short is
  // an error, unlike a cut last event, since nothing can be read without it. In the case of
  // brackets in a text, 20 '[', one escaped quote and 19 '{' make a name of 40 bytes: the error
  // must be about the 31 that fit, which shows that brackets inside a text, even after an escaped
  // quote, do not count as nesting.
  const std::vector<BadTrace> cases = {
      {"empty", "", 1, "no trace header (the trace is empty)"},
      {"header missing", kOpen, 1, "no trace header"},
      {"header cut short", kHeader.substr(0, 30), 1, "the header line is cut short"},
      {"unknown format",
       R"({"format":"pcap","version":1})"
       "\n",
       1, "unknown trace format \"pcap\""},
      {"unknown version",
       R"({"format":"kovrane-trace","version":2})"
       "\n",
       1, "unknown format version 2"},
      {"header key missing",
       R"({"format":"kovrane-trace","version":1,"architecture":"x86_64"})"
       "\n",
       1, "\"byte_order\" is missing"},
      {"not JSON", kHeader + kOpen + "{\"seq\":2,\n", 3, "not JSON: "},
      {"empty line", kHeader + "\n" + kOpen, 2, "not JSON: "},
      {"not an object", kHeader + "[1,2]\n", 2, "an event must be a JSON object"},
      {"unknown event",
       kHeader + R"({"seq":1,"ms":0,"event":"read","result":0,"errno":0})"
                 "\n",
       2, "unknown event \"read\""},
      {"unknown key",
       kHeader + R"({"seq":1,"ms":0,"event":"close","result":0,"errno":0,"extra":1})"
                 "\n",
       2, "unknown key \"extra\""},
      {"seq goes back", kHeader + kOpen + kOpen, 3, "\"seq\" 1 does not follow 1"},
      {"unknown code",
       kHeader + kOpen + request_line(R"("code":"0x1040","name":"REQ_X","fields":{})"), 3,
       "unknown request code 0x1040"},
      {"code not a number",
       kHeader + kOpen + request_line(R"("code":"first","name":"REQ_X","fields":{})"), 3,
       "\"code\" must be a request code"},
      {"name of another code",
       kHeader + kOpen + request_line(R"("code":"0x1009","name":"REQ_DO_SET_VALUES","fields":{})"),
       3, "request 0x1009 is REQ_DO_SET_VALUE, not REQ_DO_SET_VALUES"},
      {"field missing",
       kHeader + kOpen +
           request_line(R"("code":"0x1009","name":"REQ_DO_SET_VALUE","fields":{"channel":1})"),
       3, "REQ_DO_SET_VALUE: field \"value\" is missing in \"fields\""},
      {"field of the reply in the request",
       kHeader + kOpen +
           request_line(
               R"("code":"0x1019","name":"REQ_CNT_GET_VALUE","fields":{"channel":1,"value":2})"),
       3, "REQ_CNT_GET_VALUE: unknown field \"value\" in \"fields\""},
      {"field out of range",
       kHeader + kOpen +
           request_line(
               R"("code":"0x1009","name":"REQ_DO_SET_VALUE","fields":{"channel":256,"value":1})"),
       3, "field \"channel\" is 256, outside 0 to 255"},
      {"number as text",
       kHeader + kOpen +
           request_line(
               R"("code":"0x1009","name":"REQ_DO_SET_VALUE","fields":{"channel":"1","value":1})"),
       3, "field \"channel\" must be a whole number"},
      {"bytes of the wrong length",
       kHeader + kOpen +
           request_line(
               R"("code":"0x1003","name":"REQ_GET_MODULE_CONFIG","fields":{},"reply":{"fields":{"config_bytes":"0102"}})"),
       3, "field \"config_bytes\" holds 2 bytes, not 4 in \"reply\""},
      {"bytes not hexadecimal",
       kHeader + kOpen +
           request_line(
               R"("code":"0x1003","name":"REQ_GET_MODULE_CONFIG","fields":{},"reply":{"fields":{"config_bytes":"zz000000"}})"),
       3, "field \"config_bytes\" must be a text of hexadecimal bytes"},
      {"text too long",
       kHeader + kOpen +
           request_line(
               R"("code":"0x1001","name":"REQ_GET_MODULE_NAME","reply":{"fields":{"name":"QEVA-3105 QEVA-3105 QEVA-3105 QEVA"}})"),
       3, "field \"name\" holds 34 bytes, at most 31 fit"},
      {"character beyond a byte",
       kHeader + kOpen +
           request_line(
               R"("code":"0x1001","name":"REQ_GET_MODULE_NAME","reply":{"fields":{"name":"\u20ac"}})"),
       3, "field \"name\" must be a text of characters up to \\u00ff"},
      // Refused before any tree is built: no recursion deep enough to overflow the stack.
      {"fields nested deep",
       kHeader + kOpen +
           request_line(R"("code":"0x1009","name":"REQ_DO_SET_VALUE","fields":{"channel":)" +
                        deep_fields + R"(,"value":1})"),
       3, "nests deeper than 8 levels"},
      {"reply nested deep",
       kHeader + kOpen +
           request_line(R"("code":"0x1001","name":"REQ_GET_MODULE_NAME","reply":{"fields":{"x":)" +
                        nested(9) + "}}"),
       3, "nests deeper than 8 levels"},
      {"header nested deep", R"({"format":"kovrane-trace","x":)" + nested(100000) + "}\n", 1,
       "nests deeper than 8 levels"},
      {"brackets in a text are no nesting",
       kHeader + kOpen +
           request_line(
               R"("code":"0x1001","name":"REQ_GET_MODULE_NAME","reply":{"fields":{"name":")" +
               std::string(20, '[') + R"(\")" + std::string(19, '{') + R"("}})"),
       3, "field \"name\" holds 40 bytes, at most 31 fit"},
      {"result out of range",
       kHeader + R"({"seq":1,"ms":0,"event":"close","result":4294967296,"errno":0})"
                 "\n",
       2, "\"result\" is out of range"},
  };
  for (const BadTrace& bad : cases) {
    try {
      read_trace(bad.text);
      // Reached when nothing was thrown. It records the failure without leaving the loop, so the
      // remaining cases still run.
      ADD_FAILURE() << bad.name << ": read without an error";
    } catch (const TraceError& error) {
      EXPECT_EQ(error.line(), bad.line) << bad.name;
      const std::string message = error.what();
      // rfind with position 0 can match at the very start alone, so this checks that the message
      // begins with the line number that line() also gives.
      EXPECT_EQ(message.rfind("line " + std::to_string(bad.line) + ": ", 0), 0U)
          << bad.name << ": " << message;
      EXPECT_NE(message.find(bad.message), std::string::npos) << bad.name << ": " << message;
    }
  }
}

}  // namespace
