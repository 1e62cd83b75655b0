// The register map against the simulated board, in-process: every family read and written
// through Modbus requests lands on (or comes from) the board's state, per model; and the
// exceptions: no addresses for a family the model lacks, writes off, values out of range,
// driver refusals.
#include <gtest/gtest.h>

#include <bit>
#include <optional>
#include <string>
#include <vector>

#include "board.hpp"
#include "modbus/register_map.hpp"
#include "modbus/request_handler.hpp"
#include "qevaapi.h"

namespace qevad::modbus {
namespace {

using Bytes = std::vector<std::uint8_t>;

// High byte first, as Modbus sends its 16-bit fields: 0x86A0 becomes 86 A0.
Bytes u16(std::uint16_t v) {
  return {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes u16(unsigned v) { return u16(static_cast<std::uint16_t>(v)); }
// Arithmetic on a uint16_t gives an int, so u16(dout - 1) lands here; without this overload the
// call would be ambiguous between the other two. Only the low 16 bits are kept.
Bytes u16(int v) { return u16(static_cast<std::uint16_t>(v)); }
// Function, first address, count: read_pdu(0x04, 100, 2) gives 04 00 64 00 02.
Bytes read_pdu(std::uint8_t function, unsigned address, unsigned count) {
  return cat({{function}, u16(address), u16(count)});
}

// Runs each test once per model name. Requests go through the real decoder and serve() to a
// BoardCore that sits on the simulated board, so a test can plant state in board() and read it by
// Modbus, or write by Modbus and look at board().
class MapTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    // The library's lines at opening are not what these tests look at.
    QevaIO_SetLogHandler([](const char*, std::size_t, void*) {}, nullptr);
    // The model must be in place before the core is opened below, because the core takes its
    // identity from the board at that point.
    sim::board().reset(GetParam());
    sim::board().set_fast_sleep(true);
    sim::board().keep_request_log(true);
    owner_.emplace(std::chrono::milliseconds(500));
    // Opening makes requests of its own; they are cleared so that request counts and empty logs
    // speak for the test alone.
    sim::board().clear_requests();
  }
  void TearDown() override {
    // The core closes while the silent handler is still installed, so whatever is logged on
    // closing stays quiet too.
    owner_.reset();
    QevaIO_SetLogHandler(nullptr, nullptr);
  }

  const Identity& id() const { return owner_->identity(); }
  sim::Board& board() { return sim::board(); }

  // Takes a bare PDU, without a transport header, and returns the answer's PDU. A request the
  // decoder rejects is answered here and never reaches serve(), so last_ then still holds the
  // outcome of an earlier request.
  Bytes ask(const Bytes& pdu) {
    const Decoded decoded = decode_request(pdu);
    Response response;
    if (decoded.exception) {
      response.exception(decoded.request.function, *decoded.exception);
    } else {
      last_ = serve(decoded.request, *owner_, settings_, statistics_, peer_, response);
    }
    const auto b = response.bytes();
    // Copied into a vector of its own, as the response ends with this call.
    return Bytes(b.begin(), b.end());
  }
  // The register values of a read response (function 3, 4 or 23).
  std::vector<std::uint16_t> registers(std::uint8_t function, unsigned address, unsigned count) {
    const Bytes r = ask(read_pdu(function, address, count));
    // Function code, byte count, then two bytes per register. An exception answer has only two
    // bytes, the second being its code, so the check fails with that code in the text and the
    // result is empty.
    EXPECT_EQ(r.size(), 2U + 2U * count) << "exception " << (r.size() > 1 ? int(r[1]) : -1);
    std::vector<std::uint16_t> out;
    for (std::size_t i = 2; i + 1 < r.size(); i += 2)
      out.push_back(static_cast<std::uint16_t>(r[i] << 8 | r[i + 1]));
    return out;
  }
  std::vector<bool> bits(std::uint8_t function, unsigned address, unsigned count) {
    const Bytes r = ask(read_pdu(function, address, count));
    // Eight points to a byte, rounded up: 12 points take 2 data bytes, so the answer has 4. The
    // lowest address is the lowest bit of the first byte, which puts point 9 in bit 1 of the
    // second.
    EXPECT_EQ(r.size(), 2U + (count + 7U) / 8U);
    std::vector<bool> out;
    for (unsigned i = 0; i < count && 2 + i / 8 < r.size(); ++i)
      out.push_back(((r[2 + i / 8] >> (i % 8)) & 1) != 0);
    return out;
  }
  // Joins two registers by the same setting serve() answers with, so a test sets word_order before
  // it reads. 100000 is 0x0001, 0x86A0 in abcd and 0x86A0, 0x0001 in cdab.
  std::uint32_t pair(const std::vector<std::uint16_t>& regs, std::size_t at) const {
    return settings_.word_order == WordOrder::abcd ? std::uint32_t{regs[at]} << 16 | regs[at + 1]
                                                   : std::uint32_t{regs[at + 1]} << 16 | regs[at];
  }
  // An exception answer is the function code with its top bit set and then the code, so function
  // 0x04 comes back as 0x84.
  static Bytes exception(std::uint8_t function, Exception code) {
    return {static_cast<std::uint8_t>(function | 0x80), static_cast<std::uint8_t>(code)};
  }
  void enable_writes() { settings_.writes = {true, true, true}; }

  // Optional, so that a test can close the core and open it again after changing what is read at
  // opening.
  std::optional<BoardCore> owner_;
  Peer peer_{"modbus", "test", "", std::nullopt};
  Settings settings_;
  Statistics statistics_;
  Outcome last_;
};

// The planted values differ by channel and by field wherever possible, so that a swapped channel,
// word or field shows as a wrong number.
TEST_P(MapTest, ReadsEveryDigitalFamilyFromTheBoard) {
  const unsigned di = id().digital_inputs;
  const unsigned dout = id().digital_outputs;
  // The mask keeps bits for the model's own channels only: with 5 inputs it is 0b11111.
  board().digital.inputs = 0b10110 & ((1U << di) - 1);
  board().digital.outputs = 0b1001 & ((1U << dout) - 1);
  for (unsigned c = 0; c < di; ++c) {
    // Run flag and value. The value has different high and low words, for counter 1 the words 1
    // and 7, so a wrong word order cannot pass.
    board().digital.counters[c] = {static_cast<std::uint8_t>(c % 2), 0x10000U * c + 7};
    board().digital.latches[c] = c == 1 ? 1 : 0;
    board().digital.input_configs[c] = static_cast<std::uint8_t>(0x40 + c);
    board().digital.filters[c] = {.low = -static_cast<std::int32_t>(c) - 1,
                                  .high = static_cast<std::int32_t>(c)};
  }
  for (unsigned c = 0; c < dout; ++c) {
    board().digital.output_configs[c] = static_cast<std::uint8_t>(0x80 + c);
    board().digital.pulse_timings[c] = {1, 2, 3, static_cast<std::int32_t>(100000 + c)};
    board().digital.pulse_counts[c] = {1, static_cast<std::int32_t>(70000 + c)};
  }
  board().digital.diagnostic[0] = 0xA5;
  board().module.watchdog_timeout = 123456;

  // Two families share each bit function, 100 addresses apart: inputs and latches under 0x02,
  // outputs and counter run flags under 0x01.
  const std::vector<bool> inputs = bits(0x02, 0, static_cast<std::uint16_t>(di));
  const std::vector<bool> latches = bits(0x02, 100, static_cast<std::uint16_t>(di));
  const std::vector<bool> outputs = bits(0x01, 0, static_cast<std::uint16_t>(dout));
  const std::vector<bool> running = bits(0x01, 100, static_cast<std::uint16_t>(di));
  for (unsigned c = 0; c < di; ++c) {
    EXPECT_EQ(inputs[c], ((board().digital.inputs >> c) & 1) != 0) << "input " << c;
    EXPECT_EQ(latches[c], c == 1) << "latch " << c;
    EXPECT_EQ(running[c], c % 2 == 1) << "counter run flag " << c;
  }
  for (unsigned c = 0; c < dout; ++c)
    EXPECT_EQ(outputs[c], ((board().digital.outputs >> c) & 1) != 0) << c;

  // The same states once more as bit masks, all inputs in register 0 and all outputs in register
  // 1.
  EXPECT_EQ(registers(0x04, 0, 2),
            (std::vector<std::uint16_t>{static_cast<std::uint16_t>(board().digital.inputs),
                                        static_cast<std::uint16_t>(board().digital.outputs)}));
  for (const WordOrder order : {WordOrder::abcd, WordOrder::cdab}) {
    settings_.word_order = order;
    const auto counters = registers(0x04, 100, static_cast<std::uint16_t>(2 * di));
    for (unsigned c = 0; c < di; ++c)
      EXPECT_EQ(pair(counters, 2 * c), 0x10000U * c + 7) << "counter " << c;
    // Four register pairs per output, in another order than the board's struct: {1, 2, 3, 100000 +
    // c} is read as 2, 1, 100000 + c, 3. Output 3 starts at 400 + 8 * 3 = 424.
    const auto timing = registers(0x03, 400, static_cast<std::uint16_t>(8 * dout));
    // high width, low width, high-to-low delay, low-to-high delay
    EXPECT_EQ(pair(timing, 8 * (dout - 1) + 0), 2U);
    EXPECT_EQ(pair(timing, 8 * (dout - 1) + 2), 1U);
    EXPECT_EQ(pair(timing, 8 * (dout - 1) + 4), 100000U + dout - 1);
    EXPECT_EQ(pair(timing, 8 * (dout - 1) + 6), 3U);
    EXPECT_EQ(pair(registers(0x03, 1000, 2), 0), 123456U);
  }
  settings_.word_order = WordOrder::abcd;
  // Four registers per input, high width first although the struct has low first. With 5 inputs,
  // input 4 starts at 216 and holds 4 and then -5.
  const auto filters = registers(0x03, 200, static_cast<std::uint16_t>(4 * di));
  EXPECT_EQ(pair(filters, 4 * (di - 1)), di - 1) << "high width";
  // Negative widths travel as two's complement, so the joined pair is cast back to signed before
  // comparing.
  EXPECT_EQ(static_cast<std::int32_t>(pair(filters, 4 * (di - 1) + 2)),
            -static_cast<std::int32_t>(di))
      << "low width";
  EXPECT_EQ(registers(0x03, 0, 1)[0], 0x40);
  // Input configurations start at holding register 0 and output configurations at 100, one
  // register each; this is the last output's.
  EXPECT_EQ(registers(0x03, 100 + dout - 1, 1)[0], 0x80 + dout - 1);
  EXPECT_EQ(registers(0x03, 600, 1)[0], 1);
  EXPECT_EQ(pair(registers(0x03, 700 + 2 * (dout - 1), 2), 0), 70000U + dout - 1);
  EXPECT_EQ(registers(0x04, 400, 1)[0], 0xA5);
  EXPECT_EQ(registers(0x04, 600, 4),
            (std::vector<std::uint16_t>{
                static_cast<std::uint16_t>(id().device_type), static_cast<std::uint16_t>(di),
                static_cast<std::uint16_t>(dout), static_cast<std::uint16_t>(id().analog_inputs)}));
}

TEST_P(MapTest, AddressesEndWithTheModelsChannels) {
  const auto di = static_cast<std::uint16_t>(id().digital_inputs);
  const auto dout = static_cast<std::uint16_t>(id().digital_outputs);
  // Starts at a valid address but runs one past the last input: the whole read is refused, not
  // shortened.
  EXPECT_EQ(ask(read_pdu(0x02, 0, di + 1)), exception(0x02, Exception::illegal_data_address));
  EXPECT_EQ(ask(read_pdu(0x01, dout, 1)), exception(0x01, Exception::illegal_data_address));
  EXPECT_EQ(ask(read_pdu(0x04, 2, 1)), exception(0x04, Exception::illegal_data_address)) << "a gap";
  // Each counter takes two registers, so the first address after them is 100 + 2 * di, which is
  // 110 for 5 inputs.
  EXPECT_EQ(ask(read_pdu(0x04, 100 + 2 * di, 1)), exception(0x04, Exception::illegal_data_address));
  // The analog family exists on the QEVA-3105 only.
  const bool analog = id().analog_inputs > 0;
  for (const auto& [function, address] :
       {std::pair{0x04, 200}, std::pair{0x04, 300}, std::pair{0x03, 800}, std::pair{0x03, 901}}) {
    const Bytes r =
        ask(read_pdu(static_cast<std::uint8_t>(function), static_cast<std::uint16_t>(address), 1));
    // One comparison serves both cases: with analog inputs the answer must not be the address
    // exception, without them it must be.
    EXPECT_EQ(r == exception(static_cast<std::uint8_t>(function), Exception::illegal_data_address),
              !analog)
        << "function " << function << " address " << address;
  }
  // A read across two neighbouring blocks is one answer.
  EXPECT_EQ(registers(0x04, 0, 2).size(), 2U);
}

TEST_P(MapTest, WritesReachTheBoardWhenEnabled) {
  enable_writes();
  const auto dout = static_cast<std::uint16_t>(id().digital_outputs);
  // A single coil is switched on by 0xFF00 and off by 0x0000, and a write that succeeds is
  // answered with the request itself.
  EXPECT_EQ(ask(cat({{0x05}, u16(dout - 1), u16(0xFF00)})),
            cat({{0x05}, u16(dout - 1), u16(0xFF00)}));
  EXPECT_EQ(board().digital.outputs, 1U << (dout - 1));
  // Several outputs change in one word.
  EXPECT_EQ(ask(cat({{0x0F}, u16(0), u16(3), {1, 0b101}})), cat({{0x0F}, u16(0), u16(3)}));
  // Coils 0 to 2 are written with 0b101 and the last output, set just before, keeps its state.
  // With 4 outputs the board then holds 0b1101.
  EXPECT_EQ(board().digital.outputs, (1U << (dout - 1)) | 0b101U);
  EXPECT_EQ(board().request_count(0x1006), 1U) << "one DO_SetValues";

  // Planted for the coils below: 101 is the run flag of counter 1, 201 clears its value, and 302
  // clears the latch of input 2.
  board().digital.counters[1] = {0, 99};
  board().digital.latches[2] = 1;
  ask(cat({{0x05}, u16(101), u16(0xFF00)}));
  EXPECT_EQ(board().digital.counters[1].run_flag, 1);
  ask(cat({{0x05}, u16(201), u16(0xFF00)}));
  EXPECT_EQ(board().digital.counters[1].value, 0U);
  ask(cat({{0x05}, u16(302), u16(0x0000)}));
  EXPECT_EQ(board().digital.latches[2], 1) << "writing 0 to a clear coil clears nothing";
  ask(cat({{0x05}, u16(302), u16(0xFF00)}));
  EXPECT_EQ(board().digital.latches[2], 0);

  EXPECT_EQ(ask(cat({{0x06}, u16(100), u16(0x83)})), cat({{0x06}, u16(100), u16(0x83)}));
  EXPECT_EQ(board().digital.output_configs[0], 0x83);
  for (const WordOrder order : {WordOrder::abcd, WordOrder::cdab}) {
    settings_.word_order = order;
    // 100000 is 0x000186A0. The words are laid out by hand here, so the write path is checked
    // without the pair() helper.
    const Bytes value = order == WordOrder::abcd ? cat({u16(0x0001), u16(0x86A0)})
                                                 : cat({u16(0x86A0), u16(0x0001)});
    ask(cat({{0x10}, u16(1000), u16(2), {4}, value}));
    EXPECT_EQ(board().module.watchdog_timeout, 100000)
        << (order == WordOrder::abcd ? "ABCD" : "CDAB");
  }
  settings_.word_order = WordOrder::abcd;
  // The low width of input 1's filter alone; its high width stays.
  board().digital.filters[1] = {.low = 5, .high = 6};
  // Register 206 is 200 + 4 * 1 + 2, the low width pair of input 1. The board keeps both widths in
  // one filter entry, so the map has to carry the high width over.
  ask(cat({{0x10}, u16(206), u16(2), {4}, u16(0), u16(77)}));
  EXPECT_EQ(board().digital.filters[1].low, 77);
  EXPECT_EQ(board().digital.filters[1].high, 6);
  // Read/write: the write comes first.
  const Bytes rw = ask(cat({{0x17}, u16(0), u16(1), u16(0), u16(1), {2}, u16(0x21)}));
  // The request reads and writes the same register, so 0x21 in the answer is the value just
  // written.
  EXPECT_EQ(rw, cat({{0x17, 2}, u16(0x21)}));
  EXPECT_EQ(board().digital.input_configs[0], 0x21);
}

TEST_P(MapTest, WritesOffOrOutOfRangeChangeNothing) {
  // With writes off, even a clear coil written with 0 is an address exception. With writes on, a
  // 32-bit value must be written as a whole, so starting at 1001 is refused with one register or
  // two. In the row for outputs, (n + 8) / 8 is the byte count for n + 1 coils: 13 coils take 2
  // bytes.
  const struct {
    const char* name;
    bool enabled;
    Bytes pdu;
    Exception code;
  } rows[] = {
      {"output_writes_off", false, cat({{0x05}, u16(0), u16(0xFF00)}),
       Exception::illegal_data_address},
      {"clear_coil_writes_off", false, cat({{0x05}, u16(200), u16(0xFF00)}),
       Exception::illegal_data_address},
      {"clear_coil_0_writes_off", false, cat({{0x05}, u16(300), u16(0x0000)}),
       Exception::illegal_data_address},
      {"configuration_off", false, cat({{0x06}, u16(0), u16(1)}), Exception::illegal_data_address},
      {"config_byte_256", true, cat({{0x06}, u16(0), u16(256)}), Exception::illegal_data_value},
      {"second_value_too_big", true, cat({{0x10}, u16(0), u16(2), {4}, u16(1), u16(300)}),
       Exception::illegal_data_value},
      {"half_a_pair", true, cat({{0x06}, u16(1001), u16(1)}), Exception::illegal_data_address},
      {"pair_split_at_start", true, cat({{0x10}, u16(1001), u16(2), {4}, u16(0), u16(0)}),
       Exception::illegal_data_address},
      {"holding_gap", true, cat({{0x06}, u16(50), u16(0)}), Exception::illegal_data_address},
      {"past_the_outputs", true,
       cat({{0x0F},
            u16(0),
            u16(id().digital_outputs + 1),
            {static_cast<std::uint8_t>((id().digital_outputs + 8) / 8)},
            Bytes((id().digital_outputs + 8) / 8, 0xFF)}),
       Exception::illegal_data_address},
  };
  for (const auto& row : rows) {
    settings_.writes = {row.enabled, row.enabled, row.enabled};
    board().clear_requests();
    EXPECT_EQ(ask(row.pdu), exception(row.pdu[0], row.code)) << row.name;
    // No request at all, so the whole write is checked before any of it is carried out: in
    // second_value_too_big the valid first value 1 must not reach the board either.
    EXPECT_TRUE(board().requests().empty()) << row.name << ": a request reached the board";
  }
}

TEST_P(MapTest, DriverRefusalIsException4NamingTheCall) {
  board().fail(0x1019, -5);  // CNT_GetValue
  EXPECT_EQ(ask(read_pdu(0x04, 100, 2)), exception(0x04, Exception::device_failure));
  // serve() also hands back the driver's own status and the name of the call, which the two-byte
  // exception answer has no room for.
  EXPECT_EQ(last_.failure.status, -5);
  EXPECT_STREQ(last_.failure.function, "CNT_GetValue");
  EXPECT_EQ(bits(0x02, 0, 1).size(), 1U) << "other requests are served meanwhile";
  // The status registers say so: bit 1 of daemon_flags, the failed read's status.
  EXPECT_EQ(registers(0x04, 500, 1), (std::vector<std::uint16_t>{2}));
  // The status is a signed 32-bit value over two registers, high word first here: -5 is
  // 0xFFFFFFFB.
  EXPECT_EQ(registers(0x04, 522, 2), (std::vector<std::uint16_t>{0xFFFF, 0xFFFB}));
  board().clear_faults();
  EXPECT_EQ(registers(0x04, 100, 2).size(), 2U);
  // After a counter read that worked, both the flag and the stored status are back at 0.
  EXPECT_EQ(registers(0x04, 500, 1), (std::vector<std::uint16_t>{0}));
  EXPECT_EQ(registers(0x04, 522, 2), (std::vector<std::uint16_t>{0, 0}));
}

TEST_P(MapTest, OnceStoppingHasBegunWritesAreException6AndReadsServed) {
  enable_writes();
  owner_->begin_stopping();
  // Cleared after begin_stopping(), so that an empty log speaks for the refused writes alone.
  board().clear_requests();
  EXPECT_EQ(ask(cat({{0x05}, u16(0), u16(0xFF00)})), exception(0x05, Exception::device_busy));
  EXPECT_EQ(ask(cat({{0x06}, u16(0), u16(1)})), exception(0x06, Exception::device_busy));
  EXPECT_EQ(ask(cat({{0x05}, u16(200), u16(0x0000)})), exception(0x05, Exception::device_busy))
      << "even a write that would change nothing";
  // Looked at before the read that follows, which may make requests of its own.
  EXPECT_TRUE(board().requests().empty());
  EXPECT_EQ(bits(0x02, 0, 1).size(), 1U);
}

TEST_P(MapTest, IdentificationGivesTheBoardsOwnBytes) {
  board().set_firmware_version("1.0\xFF");
  // The changed text is seen only by a core opened after the change, hence the reopening.
  owner_.reset();
  owner_.emplace(std::chrono::milliseconds(500));
  const Bytes r = ask({0x2B, 0x0E, 0x04, 0x02});
  // The object's text ends the answer, so the last four bytes are the firmware as the board gave
  // it, with 0xFF untouched.
  EXPECT_EQ(Bytes(r.end() - 4, r.end()), (Bytes{'1', '.', '0', 0xFF}));
  EXPECT_EQ(owner_->identity().firmware, "1.0\xEF\xBF\xBD") << "every other view: valid UTF-8";
}

TEST_P(MapTest, IdentificationNamesModelAndFirmware) {
  board().set_firmware_version("2.7.1");
  const Bytes r = ask({0x2B, 0x0E, 0x01, 0x00});
  const std::string model = GetParam();
  // After the three request bytes come the conformity level 0x81, two zeros as nothing more
  // follows, and the count of 3 objects. Each object is its id, its length and its text: 0 is the
  // vendor name, 1 the model, 2 the firmware.
  Bytes expected = {0x2B, 0x0E, 0x01, 0x81, 0x00,
                    0x00, 3,    0,    4,    'Q',
                    'E',  'V',  'A',  1,    static_cast<std::uint8_t>(model.size())};
  expected.insert(expected.end(), model.begin(), model.end());
  expected.insert(expected.end(), {2, 5, '2', '.', '7', '.', '1'});
  // The firmware text is read once, at opening.
  owner_.reset();
  owner_.emplace(std::chrono::milliseconds(500));
  EXPECT_EQ(ask({0x2B, 0x0E, 0x01, 0x00}), expected);
  // Asking for a single object gives the same header with a count of 1 and then that object alone.
  EXPECT_EQ(ask({0x2B, 0x0E, 0x04, 0x01}),
            cat({{0x2B, 0x0E, 0x04, 0x81, 0, 0, 1, 1, static_cast<std::uint8_t>(model.size())},
                 Bytes(model.begin(), model.end())}));
  EXPECT_EQ(ask({0x2B, 0x0E, 0x04, 0x03}), exception(0x2B, Exception::illegal_data_address));
  (void)r;
}

// gtest does not allow a dash in a parameter name, so the first five characters are cut off:
// QEVA-3120 runs as 3120.
INSTANTIATE_TEST_SUITE_P(Models, MapTest, ::testing::Values("QEVA-3120", "QEVA-3140", "QEVA-3105"),
                         [](const auto& row) { return std::string(row.param).substr(5); });

// The analog family of the QEVA-3105: readings as float32 in both word orders, each status.
class AnalogMapTest : public MapTest {};

TEST_P(AnalogMapTest, ReadingsAndStatuses) {
  auto& analog = board().analog;
  analog.texts[0] = "1.5";
  analog.texts[1] = "-273.25";
  // Leaves 0xFB: every input but number 2 enabled.
  analog.enabled_mask = 0xFF & ~(1U << 2);  // input 2 disabled
  analog.burnout_detect = 1;
  analog.open_inputs = 1U << 3;  // input 3 open
  for (const WordOrder order : {WordOrder::abcd, WordOrder::cdab}) {
    settings_.word_order = order;
    const auto values = registers(0x04, 200, 16);
    // Compared bit for bit, which works because 1.5 and -273.25 are exact in float32.
    EXPECT_EQ(pair(values, 0), std::bit_cast<std::uint32_t>(1.5F));
    EXPECT_EQ(pair(values, 2), std::bit_cast<std::uint32_t>(-273.25F));
    EXPECT_EQ(pair(values, 4), 0U) << "a disabled input reads 0.0";
  }
  settings_.word_order = WordOrder::abcd;
  EXPECT_EQ(registers(0x04, 200, 2), (std::vector<std::uint16_t>{0x3FC0, 0x0000})) << "1.5 in ABCD";
  settings_.word_order = WordOrder::cdab;
  EXPECT_EQ(registers(0x04, 200, 2), (std::vector<std::uint16_t>{0x0000, 0x3FC0})) << "1.5 in CDAB";
  // One register per input, so the cdab order still set here makes no difference: inputs 0 and 1
  // are ok, 2 is disabled (1), 3 is open (2).
  EXPECT_EQ(registers(0x04, 300, 4), (std::vector<std::uint16_t>{0, 0, 1, 2}));
  // A reading that is not a number is not "ok": 0.0 and status 254.
  analog.texts[4] = "nan";
  analog.texts[5] = "inf";
  EXPECT_EQ(registers(0x04, 304, 2), (std::vector<std::uint16_t>{254, 254}));
  // Inputs 4 and 5 have their values at 200 + 2 * 4 = 208 and up, two registers each; all four
  // must be 0, so no NaN or infinity bits reach a client.
  EXPECT_EQ(registers(0x04, 208, 4), (std::vector<std::uint16_t>{0, 0, 0, 0}));

  enable_writes();
  // Ranges take one register per input, so these two registers set inputs 0 and 1 in a single
  // request.
  ask(cat({{0x10}, u16(800), u16(2), {4}, u16(3), u16(9)}));
  EXPECT_EQ(analog.ranges[0], 3U);
  EXPECT_EQ(analog.ranges[1], 9U);
  ask(cat({{0x06}, u16(900), u16(0x0F)}));
  EXPECT_EQ(analog.enabled_mask, 0x0F);
  EXPECT_EQ(ask(cat({{0x06}, u16(901), u16(2)})), exception(0x06, Exception::illegal_data_value));
}

// A fixture class of its own lets these tests run for the analog model alone; the tests of MapTest
// are not repeated for it, as gtest ties them to the suite they are written for.
INSTANTIATE_TEST_SUITE_P(Models, AnalogMapTest, ::testing::Values("QEVA-3105"),
                         [](const auto& row) { return std::string(row.param).substr(5); });

}  // namespace
}  // namespace qevad::modbus
