// The operations that the benchmarks and the instruction counts measure, each with the bare
// driver requests it issues: the same request codes with the same records, through the same
// simulated driver, on a handle from QevaIO_Open.
#pragma once

#include <sys/ioctl.h>

#include <array>
#include <cstdint>
#include <cstring>

#include "board.hpp"
#include "device/request.hpp"
#include "qevaapi.h"

namespace bench {

struct Operation {
  const char* name;
  const char* model;
  int requests;  // driver requests per call
  int goal;      // at most this many of the library's own instructions per call; 0: none
  void (*prepare)(sim::Board& board);  // board state before the runs
  int (*library)(int handle);          // the operation; 0 when it succeeded
  void (*bare)(int handle);            // its requests, issued directly
};

inline int bare_request(int handle, qeva::RequestCode code, void* record) {
  return ::ioctl(handle, static_cast<unsigned long>(code), record);
}

inline void no_preparation(sim::Board&) {}

inline constexpr int kBulkChannels = 12;

// Readings as the board sends them: eight characters each, with a sign in front or right-aligned
// behind blanks.
inline void typical_readings(sim::Board& board) {
  static const char* const texts[8] = {"+4.75000", "-12.3456", " 0.00012", "100.0000",
                                       "-0.50000", "+25.0625", "  3.1416", "-3.14159"};
  for (unsigned channel = 0; channel < 8; ++channel) board.analog.set_text(channel, texts[channel]);
}

// The same values, every text led by its sign: the readings without blanks.
inline void signed_readings(sim::Board& board) {
  static const char* const texts[8] = {"+4.75000", "-12.3456", "+0.00012", "100.0000",
                                       "-0.50000", "+25.0625", "+3.14160", "-3.14159"};
  for (unsigned channel = 0; channel < 8; ++channel) board.analog.set_text(channel, texts[channel]);
}

inline int read_eight_floats(int handle) {
  float values[8];
  std::uint8_t statuses[8];
  return AI_GetFloatValues(handle, 8, values, statuses);
}

inline void bare_eight_floats(int handle) {
  std::uint8_t block[72];
  bare_request(handle, qeva::REQ_AI_GET_FLOAT_VALUES, block);
}

inline const std::array<Operation, 8>& operations() {
  using namespace qeva;
  static const std::array<Operation, 8> list{{
      {"DIO_GetValues", "QEVA-3140", 1, 50, no_preparation,
       [](int handle) {
         std::uint32_t first = 0;
         std::uint32_t second = 0;
         return DIO_GetValues(handle, 8, 8, &first, &second);
       },
       [](int handle) {
         std::uint32_t word = 0;
         bare_request(handle, REQ_DIO_GET_VALUES, &word);
       }},
      {"GetDIConfig", "QEVA-3140", 1, 50, no_preparation,
       [](int handle) {
         std::uint8_t config = 0;
         return GetDIConfig(handle, 3, &config);
       },
       [](int handle) {
         std::uint16_t word = 3 << 8;
         bare_request(handle, REQ_GET_DI_CONFIG, &word);
       }},
      {"AI_GetFloatValues(8)", "QEVA-3105", 1, 600, typical_readings, read_eight_floats,
       bare_eight_floats},
      {"AI_GetFloatValues(8), no blanks", "QEVA-3105", 1, 600, signed_readings, read_eight_floats,
       bare_eight_floats},
      {"AI_GetFloatValue", "QEVA-3105", 1, 0, typical_readings,
       [](int handle) {
         float value = 0;
         std::uint8_t status = 0;
         return AI_GetFloatValue(handle, 1, &value, &status);
       },
       [](int handle) {
         std::int32_t record[4] = {1, 0, 0, 0};
         bare_request(handle, REQ_AI_GET_FLOAT_VALUE, record);
       }},
      {"AI_SetIntegrationMode", "QEVA-3105", 2, 0, no_preparation,
       [](int handle) { return AI_SetIntegrationMode(handle, 0x80); },
       [](int handle) {
         std::uint8_t config[4];
         bare_request(handle, REQ_GET_MODULE_CONFIG, config);
         std::uint8_t write[5] = {static_cast<std::uint8_t>(0x80 | (config[0] & 0x5F)), 6, 0, 1, 1};
         bare_request(handle, REQ_SET_MODULE_CONFIG, write);
       }},
      {"CNT_GetValueAll(12)", "QEVA-3120", kBulkChannels, 0, no_preparation,
       [](int handle) {
         std::uint32_t values[kBulkChannels];
         return CNT_GetValueAll(handle, kBulkChannels, values);
       },
       [](int handle) {
         for (std::int32_t channel = 0; channel < kBulkChannels; ++channel) {
           std::int32_t record[2] = {channel, 0};
           bare_request(handle, REQ_CNT_GET_VALUE, record);
         }
       }},
      {"SetDIConfigAll(12)", "QEVA-3120", kBulkChannels, 0, no_preparation,
       [](int handle) {
         static const std::uint8_t configs[kBulkChannels] = {0x40, 0x41, 0x40, 0x41, 0x40, 0x41,
                                                             0x40, 0x41, 0x40, 0x41, 0x40, 0x41};
         return SetDIConfigAll(handle, kBulkChannels, configs);
       },
       [](int handle) {
         for (std::int32_t channel = 0; channel < kBulkChannels; ++channel) {
           auto word = static_cast<std::uint16_t>(channel << 8 | (0x40 | (channel & 1)));
           bare_request(handle, REQ_SET_DI_CONFIG, &word);
         }
       }},
  }};
  return list;
}

}  // namespace bench
