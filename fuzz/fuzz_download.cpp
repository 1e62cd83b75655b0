// The whole firmware download against a driver whose every answer comes from the input: the
// result of each request, the mode byte, and for each packet the reply length (in range or
// not), the reply frame (with a correct CRC trailer or not) and its result byte. Checked: every
// packet goes out exactly as the image dictates, and while the driver stays within its contract
// (reply lengths 0 to 16) the status and the number of requests are exactly what the protocol
// gives. An input that runs out answers like a well-behaved board.
//
// The input's first byte also picks the download: FWDL_SendBinaryData of the image file, or
// FWDL_SendImage of the same bytes, whose progress callback stops it after a chosen packet and
// which refuses a final packet that the board answers with a valid frame rejecting it (and an
// empty image before any request).
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "board.hpp"
#include "packet_reference.hpp"
#include "qevaapi.h"
#include "support.hpp"

namespace {

fuzz::MemoryFile* image_file = nullptr;
int handle = -1;

// What the protocol makes of the download so far: the status it ends with once decided, or
// nothing while it goes on; `modelled` turns false once the driver leaves its contract.
struct Expectation {
  std::optional<int> status;
  bool modelled = true;
  long requests = 0;
  void end(int result) {
    if (!status) status = result;
  }
};

int consume_result(FuzzedDataProvider& input) {
  return input.ConsumeBool() ? input.ConsumeIntegral<int>() : 0;
}

// The buffer download's callback: stops once `stop_after` packets are done.
int stop_at(std::int32_t done, std::int32_t, int, void* user) {
  return done == *static_cast<std::int32_t*>(user) ? 1 : 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  image_file = new fuzz::MemoryFile("image");
  handle = fuzz::open_quiet_board();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const bool from_memory = input.ConsumeBool();
  std::int32_t stop_after = from_memory ? input.ConsumeIntegralInRange<std::int32_t>(0, 8) : 0;
  const auto image =
      input.ConsumeBytes<std::uint8_t>(input.ConsumeIntegralInRange<std::size_t>(0, 300));
  image_file->write(image.data(), image.size());
  const std::size_t total = sim::data_packet_count(image.size());

  sim::Board& board = sim::board();
  board.reset("QEVA-3105");
  Expectation expect;
  std::size_t packets = 0;

  const auto step = [&](int result) {  // one of the three requests that enter download mode
    ++expect.requests;
    if (result != 0) expect.end(ERR_FWDL_ENTER_DOWNLOAD);
    return result;
  };
  board.answer(0x1030,
               [&](sim::Board&, std::span<std::uint8_t>) { return step(consume_result(input)); });
  board.answer(0x1031, [&](sim::Board&, std::span<std::uint8_t> record) {
    const int result = consume_result(input);
    record[0] = input.ConsumeBool() ? input.ConsumeIntegral<std::uint8_t>() : 1;
    if (result == 0 && record[0] == 0) expect.end(ERR_FWDL_ENTER_DOWNLOAD);
    return step(result);
  });
  board.answer(0x1032,
               [&](sim::Board&, std::span<std::uint8_t>) { return step(consume_result(input)); });
  board.answer(0x1033, [&](sim::Board&, std::span<std::uint8_t> record) {
    const std::size_t k = packets++;
    ++expect.requests;
    const auto packet = k < total ? sim::data_packet(image, k) : sim::final_packet(image);
    fuzz::check(sim::field<std::int32_t>(record, 0) == static_cast<std::int32_t>(packet.size()) &&
                    std::memcmp(record.data() + 4, packet.data(), packet.size()) == 0,
                "packet k goes out as the image dictates");
    fuzz::check(!expect.status || !expect.modelled, "no request after the download has ended");
    const bool final_packet = k == total;

    const int result = consume_result(input);
    std::uint8_t reply[16] = {};
    std::int32_t length = 6;
    switch (input.ConsumeIntegralInRange(0, 3)) {
      case 0:  // a correct reply that accepts the packet
        reply[3] = 1;
        break;
      case 1:  // a frame of 0 to 16 bytes with a correct trailer over fuzzed contents
        length = input.ConsumeIntegralInRange<std::int32_t>(0, 16);
        for (std::int32_t i = 0; i + 2 < length; ++i)
          reply[i] = input.ConsumeIntegral<std::uint8_t>();
        break;
      case 2:  // any length, any bytes
        length = input.ConsumeIntegral<std::int32_t>();
        for (auto& byte : reply) byte = input.ConsumeIntegral<std::uint8_t>();
        break;
      default:  // in range, any bytes
        length = input.ConsumeIntegralInRange<std::int32_t>(0, 16);
        for (auto& byte : reply) byte = input.ConsumeIntegral<std::uint8_t>();
        break;
    }
    if (length >= 3 && length <= 16 && reply[length - 1] == 0 && reply[length - 2] == 0)
      sim::put_crc_trailer(std::span(reply, static_cast<std::size_t>(length)));
    sim::set_field<std::int32_t>(record, 76, length);
    std::memcpy(record.data() + 80, reply, sizeof reply);

    if (final_packet) {
      if (!from_memory || result != 0) {
        expect.end(0);
      } else if (length < 0 || length > 16) {
        expect.modelled = false;
      } else {
        std::uint8_t frame[16] = {};
        std::memcpy(frame, reply, static_cast<std::size_t>(length));
        const bool valid =
            length > 2 && sim::crc16_by_bits(frame, static_cast<std::size_t>(length - 2)) ==
                              (frame[length - 2] | frame[length - 1] << 8);
        if (valid) frame[length - 2] = frame[length - 1] = 0;
        expect.end(valid && frame[3] == 0 ? ERR_FWDL_TRANSFER : 0);
      }
    } else if (result != 0) {
      expect.end(ERR_FWDL_TRANSFER);
    } else if (length < 0 || length > 16) {
      expect.modelled = false;  // the library's own choice from here on
    } else {
      // What the board's frame says, as the protocol reads it: the trailer over the first
      // length - 2 bytes, then byte 3 of the frame with its trailer cleared.
      std::uint8_t frame[16] = {};
      std::memcpy(frame, reply, static_cast<std::size_t>(length));
      const bool valid =
          length > 2 && sim::crc16_by_bits(frame, static_cast<std::size_t>(length - 2)) ==
                            (frame[length - 2] | frame[length - 1] << 8);
      if (!valid) {
        expect.end(ERR_FWDL_CHECKSUM);
      } else {
        frame[length - 2] = frame[length - 1] = 0;
        if (frame[3] == 0) expect.end(ERR_FWDL_TRANSFER);
      }
      // Accepted: the buffer download's callback may stop it here.
      if (from_memory && static_cast<std::int32_t>(k + 1) == stop_after)
        expect.end(ERR_FWDL_STOPPED);
    }
    return result;
  });

  board.clear_requests();
  if (from_memory && image.empty()) expect.end(ERR_FWDL_IMAGE_REFUSED);
  const int status = from_memory
                         ? FWDL_SendImage(handle, image.data(), image.size(), stop_at, &stop_after)
                         : FWDL_SendBinaryData(handle, image_file->path());
  const long issued = static_cast<long>(board.requests().size());

  fuzz::check(status == 0 || status == ERR_FWDL_ENTER_DOWNLOAD || status == ERR_FWDL_CHECKSUM ||
                  status == ERR_FWDL_TRANSFER ||
                  (from_memory && (status == ERR_FWDL_STOPPED || status == ERR_FWDL_IMAGE_REFUSED)),
              "a download status");
  fuzz::check(packets <= total + 1, "at most every data packet and the final one");
  if (status == 0) fuzz::check(packets == total + 1, "success sends every packet");
  if (status == ERR_FWDL_IMAGE_REFUSED) fuzz::check(issued == 0, "a refused image sends nothing");
  if (expect.modelled) {
    fuzz::check(expect.status.has_value() && status == *expect.status, "the protocol's status");
    fuzz::check(issued == expect.requests, "the protocol's number of requests");
  }
  return 0;
}
