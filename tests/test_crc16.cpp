// CRC-16/MODBUS and the frame check.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "crc_reference.hpp"
#include "qevaapi.h"

namespace {

// Exercises CRC16 and ValidCRC through the public API. CRC16 is held to fixed vectors and to a
// bit-by-bit reference, and its 16-bit count is shown to wrap. The frame tests then build on it:
// framed() appends the two bytes CRC16 writes, and ValidCRC must accept that frame, shorten its
// length and clear the trailer. Frames that are too short or altered must be refused.
std::vector<std::uint8_t> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

// The result holds the two output bytes in the order written, so the low CRC byte lands in its
// high half: 0x37 then 0x4B gives 0x374B.
struct CrcVector {
  std::string text;
  std::uint8_t low, high;
  std::uint16_t result;
};

TEST(Crc16, KnownVectors) {
  for (const CrcVector& v :
       {CrcVector{"123456789", 0x37, 0x4B, 0x374B}, CrcVector{"abc", 0x49, 0x57, 0x4957},
        CrcVector{"", 0xFF, 0xFF, 0xFFFF}}) {
    const auto data = bytes_of(v.text);
    std::uint8_t out[2] = {0, 0};
    EXPECT_EQ(CRC16(data.data(), static_cast<std::uint16_t>(data.size()), out), v.result) << v.text;
    EXPECT_EQ(out[0], v.low) << v.text;
    EXPECT_EQ(out[1], v.high) << v.text;
  }
  std::uint8_t out[2];
  EXPECT_EQ(CRC16(nullptr, 0, out), 0xFFFF);  // a count of 0 reads nothing
}

TEST(Crc16, MatchesBitwiseDefinitionOnRandomBlocks) {
  // The fixed seed gives the same blocks on each run, so a failure can be repeated.
  std::mt19937 random(20261218);
  // 65535 is the largest size the 16-bit count can carry without wrapping.
  for (const std::size_t size : {1U, 2U, 7U, 64U, 71U, 255U, 4096U, 65535U}) {
    std::vector<std::uint8_t> data(size);
    for (auto& byte : data) byte = static_cast<std::uint8_t>(random());
    std::uint8_t out[2];
    const std::uint16_t result = CRC16(data.data(), static_cast<std::uint16_t>(size), out);
    const std::uint16_t crc = sim::crc16_by_bits(data);
    EXPECT_EQ(out[0], crc & 0xFF) << size;
    EXPECT_EQ(out[1], crc >> 8) << size;
    EXPECT_EQ(result, static_cast<std::uint16_t>((out[0] << 8) | out[1])) << size;
  }
}

TEST(Crc16, SixteenBitCountCoversSizeModulo65536) {
  // 65539 is 65536 + 3, so the cast counts below become 0 and 3 and each must match the plain call
  // with that count.
  std::vector<std::uint8_t> data(65539, 0x5A);
  data[0] = 1;
  std::uint8_t whole_wrap[2], none[2], first_three[2], three[2];
  CRC16(data.data(), static_cast<std::uint16_t>(65536), whole_wrap);
  CRC16(data.data(), 0, none);
  CRC16(data.data(), static_cast<std::uint16_t>(65539), first_three);
  CRC16(data.data(), 3, three);
  EXPECT_EQ(whole_wrap[0], none[0]);
  EXPECT_EQ(whole_wrap[1], none[1]);
  EXPECT_EQ(first_three[0], three[0]);
  EXPECT_EQ(first_three[1], three[1]);
}

// A frame of `payload` followed by its trailer.
std::vector<std::uint8_t> framed(std::vector<std::uint8_t> payload) {
  std::uint8_t trailer[2];
  // The CRC is taken before the trailer is appended, so it covers the payload alone.
  CRC16(payload.data(), static_cast<std::uint16_t>(payload.size()), trailer);
  payload.push_back(trailer[0]);
  payload.push_back(trailer[1]);
  return payload;
}

TEST(ValidCrc, AcceptsAndStripsCorrectTrailer) {
  for (const auto& payload : {bytes_of("A"), bytes_of("abc"), bytes_of("0123456789ABCDEF")}) {
    auto frame = framed(payload);
    auto length = static_cast<std::uint8_t>(frame.size());
    EXPECT_EQ(ValidCRC(frame.data(), &length), 1);
    EXPECT_EQ(length, payload.size());
    // For "abc" the length drops from 5 to 3 and bytes 3 and 4, the former trailer, become 0.
    EXPECT_EQ(frame[payload.size()], 0);
    EXPECT_EQ(frame[payload.size() + 1], 0);
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), frame.begin()));
  }
}

TEST(ValidCrc, ShortFramesFailUnchanged) {
  for (std::uint8_t length = 0; length <= 2; ++length) {
    std::vector<std::uint8_t> frame{0xFF, 0xFF, 0x00};  // FF FF is the trailer of no bytes
    const auto before = frame;
    // ValidCRC takes the length by pointer, so it gets a copy and the loop counter stays out of
    // its reach.
    std::uint8_t length_byte = length;
    EXPECT_EQ(ValidCRC(frame.data(), &length_byte), 0);
    EXPECT_EQ(length_byte, length);
    EXPECT_EQ(frame, before);
  }
}

TEST(ValidCrc, AnySingleBitFlipOrSwappedTrailerFailsUnchanged) {
  const auto good = framed(bytes_of("\x01\x00\x05\x00\x01"));
  for (std::size_t bit = 0; bit < good.size() * 8; ++bit) {
    auto frame = good;
    // Bit 10, for example, is byte 1 with mask 0x04; the walk runs through the trailer bytes too.
    frame[bit / 8] ^= static_cast<std::uint8_t>(1U << (bit % 8));
    const auto before = frame;
    auto length = static_cast<std::uint8_t>(frame.size());
    EXPECT_EQ(ValidCRC(frame.data(), &length), 0) << "bit " << bit;
    EXPECT_EQ(length, frame.size());
    EXPECT_EQ(frame, before);
  }
  auto swapped = good;
  std::swap(swapped[swapped.size() - 1], swapped[swapped.size() - 2]);
  // Two equal trailer bytes would make the swap a no-op, and the refusal below would then prove
  // nothing.
  ASSERT_NE(swapped, good);
  auto length = static_cast<std::uint8_t>(swapped.size());
  EXPECT_EQ(ValidCRC(swapped.data(), &length), 0);
}

}  // namespace
