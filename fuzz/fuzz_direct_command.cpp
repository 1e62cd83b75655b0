// DirectAsciiCommand with any command text and a driver that answers any reply length (as the
// unsigned 32-bit field it is), reply bytes and result. Checked: the command record as sent,
// the 64-character limit, and that exactly min(reply length, 64) bytes are handed back and
// nothing else is written.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "board.hpp"
#include "qevaapi.h"
#include "support.hpp"

namespace {

int handle = -1;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  handle = fuzz::open_quiet_board();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const int result = input.ConsumeBool() ? input.ConsumeIntegral<int>() : 0;
  const auto reply_length = input.ConsumeBool() ? input.ConsumeIntegralInRange<std::uint32_t>(0, 64)
                                                : input.ConsumeIntegral<std::uint32_t>();
  std::uint8_t reply[64] = {};
  const auto given = input.ConsumeBytes<std::uint8_t>(64);
  std::copy(given.begin(), given.end(), reply);
  const std::string command = input.ConsumeRemainingBytesAsString();
  const std::size_t length = std::strlen(command.c_str());

  sim::Board& board = sim::board();
  board.reset("QEVA-3105");
  board.answer(0x102F, [&](sim::Board&, std::span<std::uint8_t> record) {
    fuzz::check(sim::field<std::uint32_t>(record, 0) == length, "the command length");
    fuzz::check(std::memcmp(record.data() + 4, command.data(), length) == 0, "the command text");
    if (length < 64) fuzz::check(record[4 + length] == 0, "a terminator after a short command");
    sim::set_field<std::uint32_t>(record, 68, reply_length);
    std::memcpy(record.data() + 72, reply, sizeof reply);
    return result;
  });

  // The caller's buffer is exactly the 64 bytes the contract asks for.
  auto out = std::make_unique<char[]>(64);
  std::memset(out.get(), 0xA5, 64);
  std::int32_t out_length = -7;
  const int ret = DirectAsciiCommand(handle, command.c_str(), out.get(), &out_length);

  const auto untouched_from = [&](std::size_t from) {
    for (std::size_t i = from; i < 64; ++i)
      if (static_cast<std::uint8_t>(out[i]) != 0xA5) return false;
    return true;
  };
  if (length > 64) {
    fuzz::check(ret == ERR_INVALID_PARAMETER && board.requests().empty(), "too long: rejected");
    fuzz::check(untouched_from(0) && out_length == -7, "nothing written");
  } else if (result != 0) {
    fuzz::check(ret == result && untouched_from(0) && out_length == -7,
                "the driver's result, nothing written");
  } else {
    const std::size_t copied = std::min<std::uint32_t>(reply_length, 64);
    fuzz::check(ret == 0 && out_length == static_cast<std::int32_t>(copied), "the reply count");
    fuzz::check(std::memcmp(out.get(), reply, copied) == 0, "the reply bytes");
    fuzz::check(untouched_from(copied), "nothing past the reply");
  }
  return 0;
}
