// Modbus TCP frames and requests: the MBAP header, the decoding of request PDUs into Request
// and the building of response PDUs. Bytes in, bytes out; it knows no sockets and no board.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "config.hpp"

namespace qevad::modbus {

inline constexpr std::size_t kHeaderSize = 7;  // transaction, protocol, length, unit id
inline constexpr std::size_t kMaxPdu = 253;
inline constexpr std::size_t kMaxFrame = kHeaderSize + kMaxPdu;  // 260

enum class Function : std::uint8_t {
  read_coils = 0x01,
  read_discrete_inputs = 0x02,
  read_holding_registers = 0x03,
  read_input_registers = 0x04,
  write_single_coil = 0x05,
  write_single_register = 0x06,
  write_multiple_coils = 0x0F,
  write_multiple_registers = 0x10,
  read_write_registers = 0x17,
  encapsulated_interface = 0x2B,
};

enum class Exception : std::uint8_t {
  illegal_function = 0x01,
  illegal_data_address = 0x02,
  illegal_data_value = 0x03,
  device_failure = 0x04,
  device_busy = 0x06,            // the daemon is stopping: no more writes
  gateway_target_failed = 0x0B,  // a unit identifier this server does not answer for
};

struct Header {
  std::uint16_t transaction = 0;
  std::uint16_t protocol = 0;
  std::uint16_t length = 0;  // unit id + PDU
  std::uint8_t unit = 0;
};

// What the start of a connection's buffer holds.
enum class FrameState {
  incomplete,  // not a whole frame yet: read more
  complete,    // a whole frame of `size` bytes
  invalid,     // a protocol identifier other than 0 or a length outside 2 to 254: close
};
struct FrameCheck {
  FrameState state = FrameState::incomplete;
  std::size_t size = 0;
};
FrameCheck check_frame(std::span<const std::uint8_t> buffer);
Header read_header(std::span<const std::uint8_t> frame);  // at least kHeaderSize bytes

// A decoded request. Write data stays in the frame: `data` points into it.
struct Request {
  std::uint8_t function = 0;
  std::uint16_t address = 0;  // reads; 0x17: the read part
  std::uint16_t count = 0;
  std::uint16_t write_address = 0;  // writes; 0x17: the write part
  std::uint16_t write_count = 0;
  // 0x05: the one coil value (0 or 1); 0x06: the one register value
  std::uint16_t value = 0;
  // 0x0F: the packed coil bytes; 0x10 and 0x17: the register values, big-endian pairs
  std::span<const std::uint8_t> data;
  // 0x2B / 0x0E: read device identification code and object id
  std::uint8_t device_id_code = 0;
  std::uint8_t object_id = 0;

  bool bits() const;  // coils or discrete inputs
};

// The request in `pdu` (function code first), or the exception its form calls for: an unknown
// function (or MEI type) 1, a quantity or byte count out of bounds 3, an address range past
// 65535 2. Only the form is checked here; the map checks the addresses.
struct Decoded {
  Request request;
  std::optional<Exception> exception;
};
Decoded decode_request(std::span<const std::uint8_t> pdu);

// A response PDU being built.
class Response {
 public:
  void clear() { size_ = 0; }
  void put(std::uint8_t byte) { bytes_[size_++] = byte; }
  void put16(std::uint16_t word) {
    put(static_cast<std::uint8_t>(word >> 8));
    put(static_cast<std::uint8_t>(word));
  }
  void exception(std::uint8_t function, Exception code);
  std::span<const std::uint8_t> bytes() const { return {bytes_.data(), size_}; }
  std::size_t size() const { return size_; }
  bool is_exception() const { return size_ == 2 && (bytes_[0] & 0x80U) != 0; }
  std::uint8_t exception_code() const { return bytes_[1]; }

 private:
  std::array<std::uint8_t, kMaxPdu> bytes_{};
  std::size_t size_ = 0;
};

// The whole response frame for a request `header`: the same transaction and unit, protocol 0.
// `out` holds at least kMaxFrame bytes; returns the frame's size.
std::size_t encode_frame(const Header& request, const Response& response, std::uint8_t* out);

// ---- response bodies ----
// A read of coils or discrete inputs: one bit per value (non-zero is 1), LSB first.
void encode_bits(Response& response, std::uint8_t function, std::span<const std::uint16_t> values);
// A read of registers (3, 4, 23).
void encode_registers(Response& response, std::uint8_t function,
                      std::span<const std::uint16_t> words);
// The answer to a write (5, 6, 15, 16): the request's address and value or count.
void encode_write_echo(Response& response, const Request& request);
// Read device identification (basic: vendor, product code, revision) from `objects`, as raw
// bytes (at most 64 each). False when the request asks for an object that does not exist
// (exception 2).
bool encode_identification(Response& response, const Request& request,
                           std::span<const std::string_view, 3> objects);

// ---- values ----
// Register `which` (0 or 1) of a 32-bit value in two registers.
std::uint16_t word_of(std::uint32_t value, unsigned which, WordOrder order);
// The 32-bit value of two registers in the order they came.
std::uint32_t join_words(std::uint16_t first, std::uint16_t second, WordOrder order);
// Written value `index` of a write request, in request order: a coil 0/1 or a register.
std::uint16_t written_word(const Request& request, std::size_t index);

// Big-endian register value `index` of a 0x10/0x17 request's data.
inline std::uint16_t register_at(std::span<const std::uint8_t> data, std::size_t index) {
  return static_cast<std::uint16_t>((data[2 * index] << 8) | data[2 * index + 1]);
}
// Coil `index` of a 0x0F request's packed bytes (LSB of the first byte first).
inline bool coil_at(std::span<const std::uint8_t> data, std::size_t index) {
  return ((data[index / 8] >> (index % 8)) & 1U) != 0;
}

}  // namespace qevad::modbus
