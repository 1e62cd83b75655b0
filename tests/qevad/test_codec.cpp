// The frame codec: which byte streams make a frame, and which request PDUs decode to what.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "modbus/codec.hpp"

namespace qevad::modbus {
namespace {

using Bytes = std::vector<std::uint8_t>;

// One byte stream and the verdict check_frame must give for it. The size is that of the first
// whole frame in bytes, header included; rows that expect incomplete or invalid expect 0.
struct FrameRow {
  const char* name;
  Bytes bytes;
  FrameState state;
  std::size_t size;
};

class FrameCheckTest : public ::testing::TestWithParam<FrameRow> {};

TEST_P(FrameCheckTest, Judges) {
  const FrameRow& row = GetParam();
  const FrameCheck check = check_frame(row.bytes);
  EXPECT_EQ(check.state, row.state) << row.name;
  EXPECT_EQ(check.size, row.size) << row.name;
}

// Builds a stream with transaction 1, protocol 0, the given length field and body zero bytes after
// it. The two numbers are separate so that the field can promise more than the stream holds:
// frame_of_length(6, 5) gives 11 bytes where the frame needs 12.
Bytes frame_of_length(std::uint16_t length, std::size_t body) {
  Bytes b = {0, 1, 0, 0, static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
  b.resize(6 + body, 0);
  return b;
}

// The length field counts the unit identifier and the PDU, so the smallest frame has length 2 (6 +
// 2 = 8 bytes) and the largest 254 (6 + 254 = 260 bytes). A bad header must be judged as soon as
// it is readable: protocol 1 is refused after four bytes, and length 65535 with only 10 bytes
// behind it is invalid, not incomplete, or a reader would wait for a body it can never accept.
INSTANTIATE_TEST_SUITE_P(
    Frames, FrameCheckTest,
    ::testing::Values(
        FrameRow{"empty", {}, FrameState::incomplete, 0},
        FrameRow{"three_bytes", {0, 1, 0}, FrameState::incomplete, 0},
        FrameRow{"protocol_1_seen_early", {0, 1, 0, 1}, FrameState::invalid, 0},
        FrameRow{
            "protocol_0x8000", {0, 1, 0x80, 0, 0, 6, 1, 3, 0, 0, 0, 1}, FrameState::invalid, 0},
        FrameRow{"header_without_length", {0, 1, 0, 0, 0}, FrameState::incomplete, 0},
        FrameRow{"length_0", frame_of_length(0, 0), FrameState::invalid, 0},
        FrameRow{"length_1", frame_of_length(1, 1), FrameState::invalid, 0},
        FrameRow{"length_2_complete", frame_of_length(2, 2), FrameState::complete, 8},
        FrameRow{"length_254_complete", frame_of_length(254, 254), FrameState::complete, 260},
        FrameRow{"length_255", frame_of_length(255, 255), FrameState::invalid, 0},
        FrameRow{"length_65535", frame_of_length(65535, 10), FrameState::invalid, 0},
        FrameRow{"header_alone", frame_of_length(6, 1), FrameState::incomplete, 0},
        FrameRow{"one_byte_short", frame_of_length(6, 5), FrameState::incomplete, 0},
        FrameRow{"two_frames_first_counts",
                 [] {
                   // Two frames of 12 bytes stand back to back, 24 bytes in all. The expected size
                   // is 12, which tells a reader where the second one starts.
                   Bytes b = frame_of_length(6, 6);
                   const Bytes second = frame_of_length(6, 6);
                   b.insert(b.end(), second.begin(), second.end());
                   return b;
                 }(),
                 FrameState::complete, 12}),
    [](const auto& row) { return std::string(row.param.name); });

// One request PDU, without the seven-byte header, and the exception it must decode to; an empty
// optional means that it is accepted.
struct DecodeRow {
  const char* name;
  Bytes pdu;
  std::optional<Exception> exception;
};

class DecodeTest : public ::testing::TestWithParam<DecodeRow> {};

// Comparing the optionals catches a missing exception, an unexpected one and a wrong code alike.
TEST_P(DecodeTest, GivesTheExceptionItsFormCallsFor) {
  const DecodeRow& row = GetParam();
  const Decoded decoded = decode_request(row.pdu);
  EXPECT_EQ(decoded.exception, row.exception) << row.name;
}

constexpr auto kFunction = Exception::illegal_function;
constexpr auto kAddress = Exception::illegal_data_address;
constexpr auto kValue = Exception::illegal_data_value;
const std::optional<Exception> kNone;

// The rows sit in pairs on each side of a limit: 0x07D0 is 2000 coils, 0x07D1 is 2001. Two
// registers from 0xFFFF would reach 0x10000, an address error, while one register there is fine.
// Nine coils need (9 + 7) / 8 = 2 data bytes, so a byte count of 1 is a value error.
INSTANTIATE_TEST_SUITE_P(
    Requests, DecodeTest,
    ::testing::Values(
        DecodeRow{"function_0", {0x00, 0, 0, 0, 1}, kFunction},
        DecodeRow{"function_0x80", {0x80, 0, 0, 0, 1}, kFunction},
        DecodeRow{"function_7_unsupported", {0x07}, kFunction},
        DecodeRow{"coils_2000", {0x01, 0, 0, 0x07, 0xD0}, kNone},
        DecodeRow{"coils_2001", {0x01, 0, 0, 0x07, 0xD1}, kValue},
        DecodeRow{"inputs_0", {0x02, 0, 0, 0, 0}, kValue},
        DecodeRow{"registers_125", {0x03, 0, 0, 0, 125}, kNone},
        DecodeRow{"registers_126", {0x04, 0, 0, 0, 126}, kValue},
        DecodeRow{"read_short_pdu", {0x03, 0, 0, 0}, kValue},
        DecodeRow{"read_long_pdu", {0x03, 0, 0, 0, 1, 0}, kValue},
        DecodeRow{"address_overflow", {0x04, 0xFF, 0xFF, 0, 2}, kAddress},
        DecodeRow{"last_address", {0x04, 0xFF, 0xFF, 0, 1}, kNone},
        DecodeRow{"coil_value_0xff00", {0x05, 0, 1, 0xFF, 0x00}, kNone},
        DecodeRow{"coil_value_0x0001", {0x05, 0, 1, 0x00, 0x01}, kValue},
        DecodeRow{"write_coils_byte_count_short", {0x0F, 0, 0, 0, 9, 1, 0xFF}, kValue},
        DecodeRow{"write_coils_9", {0x0F, 0, 0, 0, 9, 2, 0xFF, 0x01}, kNone},
        DecodeRow{"write_coils_1969",
                  [] {
                    // 0x07B1 is 1969, one coil over the protocol's limit of 1968. The byte count
                    // fits, (1969 + 7) / 8 = 247, and so does the data, which leaves the quantity
                    // as the only thing to refuse.
                    Bytes b = {0x0F, 0, 0, 0x07, 0xB1, 247};
                    b.resize(6 + 247, 0);
                    return b;
                  }(),
                  kValue},
        DecodeRow{"write_registers_count_mismatch", {0x10, 0, 0, 0, 2, 2, 0, 1}, kValue},
        DecodeRow{"write_registers_past_end", {0x10, 0xFF, 0xFF, 0, 2, 4, 0, 1, 0, 2}, kAddress},
        DecodeRow{"read_write_ok", {0x17, 0, 0, 0, 1, 0, 0, 0, 1, 2, 0, 5}, kNone},
        DecodeRow{"read_write_write_122", {0x17, 0, 0, 0, 1, 0, 0, 0, 122, 244}, kValue},
        DecodeRow{"mei_wrong_type", {0x2B, 0x0D, 1, 0}, kFunction},
        DecodeRow{"mei_no_type", {0x2B}, kFunction},
        DecodeRow{"device_id_code_0", {0x2B, 0x0E, 0, 0}, kValue},
        DecodeRow{"device_id_basic", {0x2B, 0x0E, 1, 0}, kNone}),
    [](const auto& row) { return std::string(row.param.name); });

// Addresses, counts and data words all differ, and so do the two bytes of each address and data
// word, so swapped fields or swapped bytes show up.
TEST(Decode, KeepsTheFieldsOfAReadWriteRequest) {
  const Bytes pdu = {0x17, 0x01, 0x02, 0, 3, 0x04, 0x05, 0, 2, 4, 0x12, 0x34, 0xAB, 0xCD};
  const Decoded d = decode_request(pdu);
  ASSERT_FALSE(d.exception);
  EXPECT_EQ(d.request.address, 0x0102);
  EXPECT_EQ(d.request.count, 3);
  EXPECT_EQ(d.request.write_address, 0x0405);
  EXPECT_EQ(d.request.write_count, 2);
  EXPECT_EQ(register_at(d.request.data, 0), 0x1234);
  // The index counts registers, not bytes: index 1 is the third and fourth data byte.
  EXPECT_EQ(register_at(d.request.data, 1), 0xABCD);
}

// The header passed in carries the request's length 6, but the answer must carry its own: one unit
// byte and two PDU bytes make 3. The exception sets the top bit of the function, 0x03 becoming
// 0x83.
TEST(EncodeFrame, EchoesTransactionAndUnitWithProtocolZero) {
  Response response;
  response.exception(0x03, Exception::illegal_data_address);
  std::uint8_t out[kMaxFrame];
  const std::size_t n = encode_frame(Header{0xBEEF, 0, 6, 0x11}, response, out);
  EXPECT_EQ(Bytes(out, out + n), (Bytes{0xBE, 0xEF, 0, 0, 0, 3, 0x11, 0x83, 0x02}));
}

}  // namespace
}  // namespace qevad::modbus
