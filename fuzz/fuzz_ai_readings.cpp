// AI_GetFloatValue and AI_GetFloatValues against a driver that answers any reading texts,
// statuses and results, for any channel and count. Checked against the conversion the library
// promises (atof in the "C" locale, of each reading's own 8 bytes, or of the text running on
// when those 8 hold no terminator), and that nothing outside the outputs is written.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "board.hpp"
#include "qevaapi.h"
#include "support.hpp"

namespace {

// Set once by LLVMFuzzerInitialize and shared by both paths; no input opens or closes the board
// itself.
int handle = -1;

bool same_float(float a, float b) {
  return (std::isnan(a) && std::isnan(b)) || std::memcmp(&a, &b, sizeof a) == 0;
}

// The copy bounds atof to `size` bytes even when the text has no NUL; a NUL inside the text still
// ends the conversion early.
float convert(const std::uint8_t* text, std::size_t size) {
  const std::string copy(reinterpret_cast<const char*>(text), size);  // ends in a NUL
  return static_cast<float>(std::atof(copy.c_str()));
}

void single(FuzzedDataProvider& input) {
  const auto channel = input.ConsumeBool() ? input.ConsumeIntegralInRange(0, 7)
                                           : input.ConsumeIntegral<std::int32_t>();
  const int result = input.ConsumeBool() ? input.ConsumeIntegral<int>() : 0;
  // May return fewer than 8 bytes when the input runs short. The rest then stays zero both in the
  // record, checked as cleared by the handler, and in `field` below.
  const auto text = input.ConsumeBytes<std::uint8_t>(8);
  const std::uint8_t status = input.ConsumeBool() ? input.ConsumeIntegral<std::uint8_t>() : 0;

  sim::Board& board = sim::board();
  board.reset("QEVA-3105");
  // The record holds the channel in bytes 0-3, the text in 4-11 and the status in 12. Text and
  // status are filled in even when the result is an error, so the checks below show that the
  // library ignores them then.
  board.answer(0x102A, [&](sim::Board&, std::span<std::uint8_t> record) {
    fuzz::check(sim::field<std::int32_t>(record, 0) == channel, "the channel is sent");
    for (int i = 4; i < 12; ++i) fuzz::check(record[i] == 0, "the reading text is cleared");
    std::copy(text.begin(), text.end(), record.begin() + 4);
    record[12] = status;
    return result;
  });
  // Neither start value equals the 0.0 and 255 expected without a reading, so those checks prove
  // that the outputs were really written.
  float value = 1.5F;
  std::uint8_t status_out = 7;
  const int ret = AI_GetFloatValue(handle, channel, &value, &status_out);

  // The branches follow the order of precedence: a bad channel stops the call before any request,
  // a driver error outranks the status, and a non-zero status outranks the text.
  if (channel < 0 || channel >= 8) {
    fuzz::check(ret == ERR_INVALID_PARAMETER && board.requests().empty(), "channel rejected");
    fuzz::check(value == 0.0F && status_out == 255, "no reading: 0.0 and 255");
  } else if (result != 0) {
    fuzz::check(ret == result, "the driver's result");
    fuzz::check(value == 0.0F && status_out == 255, "no reading: 0.0 and 255");
  } else if (status != 0) {
    fuzz::check(ret == 0 && value == 0.0F && status_out == status, "a status, no value");
  } else {
    std::uint8_t field[8] = {};
    std::copy(text.begin(), text.end(), field);
    fuzz::check(ret == 0 && status_out == 0, "a reading");
    fuzz::check(same_float(value, convert(field, 8)), "the reading's text converted");
  }
}

void block(FuzzedDataProvider& input) {
  const int count =
      input.ConsumeBool() ? input.ConsumeIntegralInRange(1, 8) : input.ConsumeIntegral<int>();
  const int result = input.ConsumeBool() ? input.ConsumeIntegral<int>() : 0;
  // Eight texts of 8 bytes fill bytes 0-63 and their statuses 64-71; a short input leaves zeros at
  // the end.
  std::uint8_t answer[72] = {};
  const auto given = input.ConsumeBytes<std::uint8_t>(72);
  std::copy(given.begin(), given.end(), answer);
  if (input.ConsumeBool())
    for (int i = 64; i < 72; ++i) answer[i] = 0;  // all valid, so the texts are converted

  sim::Board& board = sim::board();
  board.reset("QEVA-3105");
  board.answer(0x102B, [&](sim::Board&, std::span<std::uint8_t> record) {
    std::memcpy(record.data(), answer, sizeof answer);
    return result;
  });
  // Exactly `count` elements (when valid), so a write past them is caught.
  const std::size_t elements = count >= 1 && count <= 8 ? static_cast<std::size_t>(count) : 1;
  // A rejected count such as -3 or 9 still gets one element, so the pointers are not null and the
  // count alone must cause the rejection.
  auto values = std::make_unique<float[]>(elements);
  auto statuses = std::make_unique<std::uint8_t[]>(elements);
  for (std::size_t i = 0; i < elements; ++i) {
    values[i] = 1.5F;
    statuses[i] = 7;
  }
  const int ret = AI_GetFloatValues(handle, count, values.get(), statuses.get());

  // Unlike the single reading, the block call presets nothing, so after a failure each element
  // must still hold its start value.
  const auto untouched = [&] {
    for (std::size_t i = 0; i < elements; ++i)
      if (values[i] != 1.5F || statuses[i] != 7) return false;
    return true;
  };
  if (count < 1 || count > 8) {
    fuzz::check(ret == ERR_INVALID_PARAMETER && board.requests().empty(), "count rejected");
    fuzz::check(untouched(), "nothing written");
    return;
  }
  if (result != 0) {
    fuzz::check(ret == result && untouched(), "the driver's result, nothing written");
    return;
  }
  fuzz::check(ret == 0, "readings");
  for (int i = 0; i < count; ++i) {
    const std::uint8_t status = answer[64 + i];
    if (status != 0) {
      fuzz::check(values[i] == 0.0F && statuses[i] == status, "a status, no value");
      continue;
    }
    fuzz::check(statuses[i] == 0, "status 0");
    // Reading 2, for example, has its text at bytes 16-23 and its status at byte 66.
    const std::uint8_t* text = answer + 8 * i;
    const bool terminated = std::memchr(text, 0, 8) != nullptr;
    const float own = convert(text, 8);
    // The text may run on to the end of the record: 72 bytes for reading 0, and 16 for reading 7,
    // its own 8 and the statuses. If reading 0 is "12345678" and the next text starts with "9" and
    // a NUL, both 12345678 and 123456789 are accepted, each narrowed to float.
    const float running_on = convert(text, 72 - 8 * static_cast<std::size_t>(i));
    fuzz::check(same_float(values[i], own) || (!terminated && same_float(values[i], running_on)),
                "the reading's text converted");
  }
}

}  // namespace

// Opening the board also sets the library's analog input total to 8, which the channel check in
// `single` relies on.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  handle = fuzz::open_quiet_board();
  return 0;
}

// An empty input yields false and then the smallest integer, so it ends in `single` with a
// rejected channel.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  if (input.ConsumeBool())
    block(input);
  else
    single(input);
  return 0;
}
