// Driver request codes and the one place that issues a driver request.
#pragma once

#include <sys/ioctl.h>

#include <cstdint>
#include <type_traits>

namespace qeva {

// Plain 32-bit request numbers, passed to the driver as they stand (no direction or size bits).
enum RequestCode : std::uint32_t {
  REQ_GET_MODULE_NAME = 0x1001,
  REQ_GET_FIRMWARE_VER = 0x1002,
  REQ_GET_MODULE_CONFIG = 0x1003,
  REQ_GET_WDT_TIMEOUT = 0x1004,
  REQ_DIO_GET_VALUES = 0x1005,
  REQ_DO_SET_VALUES = 0x1006,
  REQ_SET_MODULE_CONFIG = 0x1007,
  REQ_SET_WDT_TIMEOUT = 0x1008,
  REQ_DO_SET_VALUE = 0x1009,
  REQ_GET_IO_CONFIGS = 0x100A,
  REQ_SET_IO_CONFIGS = 0x100B,
  REQ_GET_DI_CONFIG = 0x100C,
  REQ_GET_DO_CONFIG = 0x100D,
  REQ_SET_DI_CONFIG = 0x100E,
  REQ_SET_DO_CONFIG = 0x100F,
  REQ_DI_GET_FILTER = 0x1010,
  REQ_DI_SET_FILTER = 0x1011,
  REQ_DO_GET_PULSE_WIDTH = 0x1012,
  REQ_DO_SET_PULSE_WIDTH = 0x1013,
  REQ_DO_GET_PULSE_COUNT = 0x1014,
  REQ_DO_SET_PULSE_COUNT = 0x1015,
  REQ_DO_GET_DIAGNOSTIC = 0x1016,
  REQ_CNT_GET_STATUS = 0x1017,
  REQ_CNT_SET_STATUS = 0x1018,
  REQ_CNT_GET_VALUE = 0x1019,
  REQ_CNT_CLEAR = 0x101A,
  REQ_ALM_GET_LATCH_STATUS = 0x101B,
  REQ_ALM_CLEAR_LATCH = 0x101C,
  REQ_AI_GET_AUTO_FILTER_ENABLED = 0x101D,
  REQ_AI_SET_AUTO_FILTER_ENABLED = 0x101E,
  REQ_AI_GET_AUTO_FILTER_PROGRESS = 0x101F,
  REQ_AI_GET_AUTO_FILTER_SAMPLE_RATE = 0x1020,
  REQ_AI_START_AUTO_FILTER = 0x1021,
  REQ_AI_GET_BURNOUT_DETECT = 0x1022,
  REQ_AI_SET_BURNOUT_DETECT = 0x1023,
  REQ_AI_GET_BURNOUT_VALUE = 0x1024,
  REQ_AI_SET_BURNOUT_VALUE = 0x1025,
  REQ_AI_GET_INPUT_RANGE = 0x1026,
  REQ_AI_SET_INPUT_RANGE = 0x1027,
  REQ_AI_GET_CHANNEL_ENABLED = 0x1028,
  REQ_AI_SET_CHANNEL_ENABLED = 0x1029,
  REQ_AI_GET_FLOAT_VALUE = 0x102A,
  REQ_AI_GET_FLOAT_VALUES = 0x102B,
  REQ_DIRECT_ASCII_COMMAND = 0x102F,
  REQ_FWDL_CHANGE_TO_DOWNLOAD_MODE = 0x1030,
  REQ_FWDL_READ_MODE = 0x1031,
  REQ_FWDL_DOWNLOAD_START = 0x1032,
  REQ_FWDL_TRANSMIT_PACKET = 0x1033,
};

// Issues one driver request with the address of `record`, which the driver reads and answers in
// place. Result 0 is success; any other result is the driver's and is passed back unchanged.
template <typename Record>
requires(!std::is_pointer_v<Record>) inline int request(int handle, RequestCode code,
                                                        Record* record) noexcept {
  return ::ioctl(handle, static_cast<unsigned long>(code), static_cast<void*>(record));
}

// The requests that carry no record pass a null address.
inline int request(int handle, RequestCode code) noexcept {
  return ::ioctl(handle, static_cast<unsigned long>(code), nullptr);
}

// The 16-bit record shared by the byte-sized per-channel requests: channel number (its low
// 8 bits) in bits 8-15, value byte in bits 0-7.
struct PackedChannelWord {
  std::uint16_t word;

  static PackedChannelWord make(std::int32_t channel, std::uint8_t value = 0) noexcept {
    return {static_cast<std::uint16_t>((static_cast<std::uint32_t>(channel) << 8) | value)};
  }
  [[nodiscard]] std::uint8_t value() const noexcept { return static_cast<std::uint8_t>(word); }
};
static_assert(sizeof(PackedChannelWord) == 2);
static_assert(alignof(PackedChannelWord) == 2);

}  // namespace qeva
