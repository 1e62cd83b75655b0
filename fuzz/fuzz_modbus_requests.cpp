// qevad's Modbus codec and register map: any byte stream, cut into frames as the server cuts a
// connection's buffer, each frame decoded and served on the simulated board of a model the
// input picks, with writes on or off. Checked: frame sizes as the header says; every response
// the right shape (an exception of two bytes echoing the function, or the function with the
// byte count its request asked for); with writes off the board is never changed.
#include <fuzzer/FuzzedDataProvider.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "board.hpp"
#include "core/board_core.hpp"
#include "modbus/codec.hpp"
#include "modbus/request_handler.hpp"
#include "state_format.hpp"
#include "support.hpp"

namespace {

using namespace qevad::modbus;

const char* const kModels[] = {"QEVA-3120", "QEVA-3140", "QEVA-3105"};

void check_response(const Request& request, const Response& response) {
  const auto bytes = response.bytes();
  fuzz::check(!bytes.empty() && bytes.size() <= kMaxPdu, "response size");
  if (response.is_exception()) {
    fuzz::check(bytes[0] == (request.function | 0x80U), "exception echoes the function");
    fuzz::check(bytes[1] >= 1 && bytes[1] <= 4, "exception code 1 to 4");
    return;
  }
  fuzz::check(bytes[0] == request.function, "answer echoes the function");
  if (request.function >= 1 && request.function <= 4) {
    const std::size_t expected =
        request.function <= 2 ? (request.count + 7U) / 8U : 2U * request.count;
    fuzz::check(bytes.size() == 2 + expected && bytes[1] == expected, "read answer byte count");
  } else if (request.function == 0x17) {
    fuzz::check(bytes.size() == 2 + 2U * request.count, "read/write answer byte count");
  } else if (request.function != 0x2B) {
    fuzz::check(bytes.size() == 5, "write answer echoes address and value or count");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const char* model = kModels[input.ConsumeIntegralInRange(0, 2)];
  const bool writes = input.ConsumeBool();
  Settings settings;
  settings.word_order = input.ConsumeBool() ? qevad::WordOrder::cdab : qevad::WordOrder::abcd;
  settings.writes = {writes, writes, writes};
  const std::vector<std::uint8_t> stream = input.ConsumeRemainingBytes<std::uint8_t>();

  sim::Board& board = sim::board();
  board.reset(model);
  board.set_fast_sleep(true);
  std::optional<qevad::BoardCore> owner;
  owner.emplace(std::chrono::milliseconds(500));
  const Peer peer{"modbus", "fuzz", "", std::nullopt};
  Statistics statistics;
  const std::string before = sim::format_state(board, {});

  std::size_t at = 0;
  while (at < stream.size()) {
    const std::span<const std::uint8_t> rest(stream.data() + at, stream.size() - at);
    const FrameCheck frame = check_frame(rest);
    if (frame.state != FrameState::complete) break;  // the server reads more, or closes
    fuzz::check(frame.size >= 8 && frame.size <= kMaxFrame, "frame size bounds");
    const Header header = read_header(rest);
    fuzz::check(header.protocol == 0 && frame.size == 6U + header.length,
                "frame size from the header");
    const auto pdu = rest.subspan(kHeaderSize, frame.size - kHeaderSize);
    const Decoded decoded = decode_request(pdu);
    Response response;
    if (decoded.exception) {
      response.exception(decoded.request.function, *decoded.exception);
    } else {
      serve(decoded.request, *owner, settings, statistics, peer, response);
    }
    check_response(decoded.request, response);
    std::uint8_t out[kMaxFrame];
    const std::size_t n = encode_frame(header, response, out);
    fuzz::check(n == kHeaderSize + response.size() && out[0] == rest[0] && out[1] == rest[1] &&
                    out[6] == header.unit,
                "response frame");
    at += frame.size;
  }
  if (!writes)
    fuzz::check(sim::format_state(board, {}) == before, "the board changed with writes off");
  owner.reset();
  return 0;
}
