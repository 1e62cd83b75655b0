/*
 * Translates between Modbus TCP bytes and the request and response types, without any input or
 * output of its own. Incoming bytes go through check_frame() first, because read_header() indexes
 * them without looking at the size; decode_request() then takes the PDU and yields either a
 * checked request or an exception code. One of the encoders fills a Response, and encode_frame()
 * puts the header of the request it answers in front.
 */
#include "codec.hpp"

#include <algorithm>

namespace qevad::modbus {
namespace {

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

// The quantity limits of the Modbus application protocol.
constexpr std::uint16_t kMaxReadBits = 2000;
// The limits keep byte counts within one byte: 125 registers and 2000 bits both take 250 bytes.
// The largest writes come to 6 + 246 and 10 + 242, so 252 bytes of PDU either way.
constexpr std::uint16_t kMaxReadRegisters = 125;
constexpr std::uint16_t kMaxWriteBits = 1968;
constexpr std::uint16_t kMaxWriteRegisters = 123;
constexpr std::uint16_t kMaxReadWriteWrite = 121;
constexpr std::uint8_t kMeiDeviceIdentification = 0x0E;

// Added in 32 bits, since a 16-bit sum would wrap. Address 65535 with count 1 gives 65536 and is
// still inside; with count 2 it is past the end.
bool past_end(std::uint16_t address, std::uint16_t count) {
  return static_cast<std::uint32_t>(address) + count > 0x10000U;
}

}  // namespace

// Says whether the buffer starts with a whole frame and how long that is; bytes after it are left
// to the caller. The size is 0 unless the frame is complete.
FrameCheck check_frame(std::span<const std::uint8_t> buffer) {
  // The protocol id and the length are judged as soon as their bytes are in, so a hostile
  // header is refused without waiting for the rest.
  if (buffer.size() >= 4 && be16(&buffer[2]) != 0) return {FrameState::invalid, 0};
  if (buffer.size() < 6) return {FrameState::incomplete, 0};
  const std::uint16_t length = be16(&buffer[4]);
  // The length counts the unit id and the PDU, so 2 is the least that holds a function code. A PDU
  // of 5 bytes has length 6 and makes a frame of 12.
  if (length < 2 || length > kMaxPdu + 1) return {FrameState::invalid, 0};
  const std::size_t size = 6 + std::size_t{length};
  if (buffer.size() < size) return {FrameState::incomplete, 0};
  return {FrameState::complete, size};
}

// Needs at least 7 bytes, which a frame found complete has.
Header read_header(std::span<const std::uint8_t> frame) {
  return Header{be16(&frame[0]), be16(&frame[2]), be16(&frame[4]), frame[6]};
}

bool Request::bits() const {
  return function == 0x01 || function == 0x02 || function == 0x05 || function == 0x0F;
}

// Checks a PDU completely before it is used: its size, then quantities and values, then the
// address range, so a request wrong in several ways gets the first of these exceptions. On
// success, data is a view into pdu and is valid only as long as those bytes are.
Decoded decode_request(std::span<const std::uint8_t> pdu) {
  Decoded out;
  Request& r = out.request;
  // Returns the fields read so far along with the exception, so the function code is there for the
  // reply.
  const auto fail = [&](Exception e) {
    out.exception = e;
    return out;
  };
  if (pdu.empty()) return fail(Exception::illegal_function);
  r.function = pdu[0];
  const std::uint8_t* p = pdu.data();
  const std::size_t n = pdu.size();
  switch (static_cast<Function>(r.function)) {
    case Function::read_coils:
    case Function::read_discrete_inputs:
    case Function::read_holding_registers:
    case Function::read_input_registers: {
      if (n != 5) return fail(Exception::illegal_data_value);
      r.address = be16(p + 1);
      r.count = be16(p + 3);
      // r.function is already set, so bits() can tell coils and discrete inputs (up to 2000) from
      // registers (up to 125).
      const std::uint16_t max = r.bits() ? kMaxReadBits : kMaxReadRegisters;
      if (r.count < 1 || r.count > max) return fail(Exception::illegal_data_value);
      if (past_end(r.address, r.count)) return fail(Exception::illegal_data_address);
      return out;
    }
    case Function::write_single_coil: {
      if (n != 5) return fail(Exception::illegal_data_value);
      // Single writes fill the write fields with a count of 1, in the same form as multiple ones.
      // No range check is needed, since one item fits at any 16-bit address.
      r.write_address = be16(p + 1);
      r.write_count = 1;
      const std::uint16_t value = be16(p + 3);
      // A coil has just two encodings, 0xFF00 for on and 0x0000 for off; any other value is
      // refused, not taken as on.
      if (value != 0x0000 && value != 0xFF00) return fail(Exception::illegal_data_value);
      r.value = value == 0xFF00 ? 1 : 0;
      return out;
    }
    case Function::write_single_register: {
      if (n != 5) return fail(Exception::illegal_data_value);
      r.write_address = be16(p + 1);
      r.write_count = 1;
      r.value = be16(p + 3);
      return out;
    }
    case Function::write_multiple_coils:
    case Function::write_multiple_registers: {
      // Guards the read of the byte count at p[5].
      if (n < 6) return fail(Exception::illegal_data_value);
      r.write_address = be16(p + 1);
      r.write_count = be16(p + 3);
      const std::size_t byte_count = p[5];
      const bool coils = r.function == static_cast<std::uint8_t>(Function::write_multiple_coils);
      const std::uint16_t max = coils ? kMaxWriteBits : kMaxWriteRegisters;
      if (r.write_count < 1 || r.write_count > max) return fail(Exception::illegal_data_value);
      // Coils are packed eight to a byte and rounded up: 10 coils need (10 + 7) / 8 = 2 bytes, so
      // the PDU has to be 8 bytes long. Registers take two bytes each.
      const std::size_t expected = coils ? (r.write_count + 7U) / 8U : 2U * r.write_count;
      if (byte_count != expected || n != 6 + byte_count) return fail(Exception::illegal_data_value);
      if (past_end(r.write_address, r.write_count)) return fail(Exception::illegal_data_address);
      r.data = pdu.subspan(6, byte_count);
      return out;
    }
    case Function::read_write_registers: {
      if (n < 10) return fail(Exception::illegal_data_value);
      r.address = be16(p + 1);
      r.count = be16(p + 3);
      r.write_address = be16(p + 5);
      r.write_count = be16(p + 7);
      const std::size_t byte_count = p[9];
      // The stated byte count has to agree with both the write quantity and the bytes present, or
      // the view taken below would not match write_count.
      if (r.count < 1 || r.count > kMaxReadRegisters || r.write_count < 1 ||
          r.write_count > kMaxReadWriteWrite || byte_count != std::size_t{2} * r.write_count ||
          n != 10 + byte_count)
        return fail(Exception::illegal_data_value);
      if (past_end(r.address, r.count) || past_end(r.write_address, r.write_count))
        return fail(Exception::illegal_data_address);
      r.data = pdu.subspan(10, byte_count);
      return out;
    }
    case Function::encapsulated_interface: {
      // Another interface type is an unsupported function, not a bad value. The size is tested
      // first so that p[1] exists.
      if (n < 2 || p[1] != kMeiDeviceIdentification) return fail(Exception::illegal_function);
      if (n != 4) return fail(Exception::illegal_data_value);
      r.device_id_code = p[2];
      r.object_id = p[3];
      if (r.device_id_code < 1 || r.device_id_code > 4) return fail(Exception::illegal_data_value);
      return out;
    }
  }
  // Function codes without a case above end here.
  return fail(Exception::illegal_function);
}

// Replaces whatever was encoded so far. The top bit marks the failure: function 0x03 is answered
// as 0x83, followed by the code.
void Response::exception(std::uint8_t function, Exception code) {
  size_ = 0;
  put(static_cast<std::uint8_t>(function | 0x80U));
  put(static_cast<std::uint8_t>(code));
}

// Packs values from the lowest bit up, any nonzero value counting as 1. Ten values give 2 bytes:
// values[8] is bit 0 of the second, and its six unused bits stay 0.
void encode_bits(Response& response, std::uint8_t function, std::span<const std::uint16_t> values) {
  response.clear();
  response.put(function);
  const std::size_t bytes = (values.size() + 7) / 8;
  response.put(static_cast<std::uint8_t>(bytes));
  for (std::size_t b = 0; b < bytes; ++b) {
    std::uint8_t byte = 0;
    for (std::size_t bit = 0; bit < 8 && b * 8 + bit < values.size(); ++bit)
      if (values[b * 8 + bit] != 0) byte = static_cast<std::uint8_t>(byte | (1U << bit));
    response.put(byte);
  }
}

void encode_registers(Response& response, std::uint8_t function,
                      std::span<const std::uint16_t> words) {
  response.clear();
  response.put(function);
  response.put(static_cast<std::uint8_t>(2 * words.size()));
  for (const std::uint16_t word : words) response.put16(word);
}

void encode_write_echo(Response& response, const Request& request) {
  response.clear();
  response.put(request.function);
  response.put16(request.write_address);
  switch (static_cast<Function>(request.function)) {
    case Function::write_single_coil:
      // decode_request() reduced the value to 0 or 1, so the form used on the wire is restored for
      // the echo.
      response.put16(request.value != 0 ? 0xFF00 : 0x0000);
      break;
    case Function::write_single_register:
      response.put16(request.value);
      break;
    default:
      response.put16(request.write_count);
      break;
  }
}

// Writes the objects from first to last, each as id, length and text. Codes 1 to 3 stream from the
// requested object to the last: object 1 yields objects 1 and 2. Code 4 asks for a single object
// and returns false for one that does not exist, leaving the response untouched.
bool encode_identification(Response& response, const Request& request,
                           std::span<const std::string_view, 3> objects) {
  unsigned first = request.object_id;
  unsigned last = 2;
  if (request.device_id_code == 4) {
    if (first > 2) return false;
    last = first;
  } else if (first > 2) {
    first = 0;  // a stream starts over at an object it does not have
  }
  response.clear();
  response.put(request.function);
  response.put(kMeiDeviceIdentification);
  response.put(request.device_id_code);
  response.put(0x81);  // basic identification, stream and individual access
  response.put(0);     // no more to follow
  response.put(0);     // next object id
  response.put(static_cast<std::uint8_t>(last - first + 1));
  for (unsigned o = first; o <= last; ++o) {
    const std::string_view text = objects[o];
    // Cut at 64 so that the reply stays small: 7 bytes in front and three objects of at most 66
    // make 205.
    const std::size_t length = std::min<std::size_t>(text.size(), 64);
    response.put(static_cast<std::uint8_t>(o));
    response.put(static_cast<std::uint8_t>(length));
    for (std::size_t i = 0; i < length; ++i) response.put(static_cast<std::uint8_t>(text[i]));
  }
  return true;
}

// Picks one half of a 32-bit value. For 0x12345678 in abcd order, which 0 gives 0x1234 and which 1
// gives 0x5678; in the other order they change places. join_words() is the inverse and has to be
// given the same order.
std::uint16_t word_of(std::uint32_t value, unsigned which, WordOrder order) {
  const bool high = (which == 0) == (order == WordOrder::abcd);
  return static_cast<std::uint16_t>(high ? value >> 16 : value);
}

std::uint32_t join_words(std::uint16_t first, std::uint16_t second, WordOrder order) {
  return order == WordOrder::abcd ? (std::uint32_t{first} << 16) | second
                                  : (std::uint32_t{second} << 16) | first;
}

// Gives the index-th written value whatever the function, with coils as 0 or 1. The index counts
// from write_address and has to stay below write_count; single writes ignore it.
std::uint16_t written_word(const Request& request, std::size_t index) {
  switch (static_cast<Function>(request.function)) {
    case Function::write_single_coil:
    case Function::write_single_register:
      return request.value;
    case Function::write_multiple_coils:
      return coil_at(request.data, index) ? 1 : 0;
    default:
      return register_at(request.data, index);
  }
}

// out needs room for the header and the whole response. Transaction and unit are copied from the
// request so that the client can match the reply. The length also counts the unit byte: a response
// of 4 bytes is sent with length 5.
std::size_t encode_frame(const Header& request, const Response& response, std::uint8_t* out) {
  const std::size_t length = 1 + response.size();
  out[0] = static_cast<std::uint8_t>(request.transaction >> 8);
  out[1] = static_cast<std::uint8_t>(request.transaction);
  out[2] = 0;
  out[3] = 0;
  out[4] = static_cast<std::uint8_t>(length >> 8);
  out[5] = static_cast<std::uint8_t>(length);
  out[6] = request.unit;
  const auto bytes = response.bytes();
  for (std::size_t i = 0; i < bytes.size(); ++i) out[kHeaderSize + i] = bytes[i];
  return kHeaderSize + bytes.size();
}

}  // namespace qevad::modbus
