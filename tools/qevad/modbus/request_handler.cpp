/*
 * Serves one decoded request against the register map and the board core and fills the response
 * PDU. serve() makes a RequestRun, whose run() chooses a read, a write, a write followed by a
 * read, or identification. resolve() cuts the address range into segments, one per block touched;
 * a read turns them into queries for a single core_.read(), a write into commands for a single
 * core_.apply(). The returned Outcome tells the caller the exception code and driver status, if
 * any, while the response already holds the encoded answer.
 */
#include "modbus/request_handler.hpp"

#include <algorithm>
#include <array>
#include <deque>
#include <string_view>
#include <utility>
#include <vector>

#include "modbus/register_map.hpp"
#include "qevaapi.h"

namespace qevad::modbus {
namespace {

// The part of one block that a request's address range covers, in registers (or bits).
struct Segment {
  const Block* block;
  // May fall inside a 32-bit value: reads accept that, writes refuse it.
  unsigned offset;  // from the block's start
  unsigned count;
};

// The most bits one Modbus read may ask for. The arrays in read_part() have this size and are
// filled without a bounds check, so they rely on the quantity limits of decode_request().
constexpr std::size_t kMaxValues = 2000;

// Splits [address, address + count) into segments; false when an address is not mapped.
bool resolve(Area area, unsigned address, unsigned count, const Identity& id,
             std::vector<Segment>& segments) {
  segments.clear();
  // Computed in unsigned, wider than the 16-bit addresses, so a range ending at 65535 gives 65536
  // and does not wrap to 0.
  const unsigned end = address + count;
  while (address < end) {
    const Block* found = nullptr;
    for (const Block& b : register_map()) {
      // A block the model lacks has size 0 and matches no address.
      const unsigned size = b.items(id) * b.width;
      if (b.area == area && address >= b.start && address < b.start + size) {
        found = &b;
        break;
      }
    }
    // One unmapped address fails the whole range; there are no partial answers.
    if (found == nullptr) return false;
    const unsigned offset = address - found->start;
    // Cuts at the end of the request or of the block, whichever comes first. Input registers 500
    // to 503 give three segments: daemon_flags with 1 register, uptime with 2 and requests with 1,
    // its first half.
    const unsigned n = std::min(end, found->start + found->items(id) * found->width) - address;
    segments.push_back({found, offset, n});
    address += n;
  }
  return true;
}

WriteAreas areas(const ModbusConfig::Writes& writes) {
  return WriteAreas{writes.outputs, writes.counters, writes.configuration};
}

// Maps the core's outcome, a different type from the Outcome returned in this file, to a Modbus
// code. A driver status of ERR_INVALID_PARAMETER counts as a bad value from the client and not as
// a device failure.
Exception exception_for(qevad::Outcome outcome, const CallStatus& failure) {
  switch (outcome) {
    case qevad::Outcome::out_of_range:
      return Exception::illegal_data_value;
    case qevad::Outcome::stopping:
      return Exception::device_busy;
    case qevad::Outcome::failed:
      return failure.status == ERR_INVALID_PARAMETER ? Exception::illegal_data_value
                                                     : Exception::device_failure;
    default:
      return Exception::illegal_data_address;
  }
}

// Lives for one request: it keeps references to the arguments of serve(), and the segment lists
// and bit masks are its working storage.
class RequestRun {
 public:
  RequestRun(const Request& request, BoardCore& core, const Settings& settings,
             const Statistics& statistics, const Peer& peer, Response& response)
      : request_(request),
        core_(core),
        settings_(settings),
        statistics_(statistics),
        peer_(peer),
        response_(response) {}

  Outcome run() {
    switch (static_cast<Function>(request_.function)) {
      case Function::read_coils:
        return read_only(Area::coils);
      case Function::read_discrete_inputs:
        return read_only(Area::discrete_inputs);
      case Function::read_holding_registers:
        return read_only(Area::holding_registers);
      case Function::read_input_registers:
        return read_only(Area::input_registers);
      case Function::write_single_coil:
      case Function::write_multiple_coils:
        return write(Area::coils, false);
      case Function::write_single_register:
      case Function::write_multiple_registers:
        return write(Area::holding_registers, false);
      case Function::read_write_registers:
        return write(Area::holding_registers, true);
      case Function::encapsulated_interface:
        return identification();
    }
    // Reached for a function code outside the enum, since each case above returns.
    return fail(Exception::illegal_function);
  }

 private:
  Outcome fail(Exception code, CallStatus failure = {}) {
    response_.exception(request_.function, code);
    return Outcome{code, failure};
  }

  Outcome read_only(Area area) {
    if (!resolve(area, request_.address, request_.count, core_.identity(), reads_))
      return fail(Exception::illegal_data_address);
    return read_part(area);
  }

  // Reads the resolved segments: every board item in one turn, then the answer.
  Outcome read_part(Area area) {
    struct Part {
      const Segment* segment;
      unsigned first;  // item
      unsigned items;
      std::size_t at;        // into values
      std::size_t word = 0;  // Source::word: into word_bits_
    };
    std::vector<Part> parts;
    std::vector<BoardCore::Query> queries;
    std::array<std::int64_t, kMaxValues>
        values;  // only the used ones are zeroed: all would be 16 KiB a read
    std::size_t used = 0;
    for (const Segment& s : reads_) {
      const Block& b = *s.block;
      const unsigned first = s.offset / b.width;
      // Counts every item touched, even by one half. Offset 1 with 2 registers of width 2 gives
      // first 0 and (1 + 2 - 1) / 2 - 0 + 1 = 2 items, both read whole.
      const unsigned items = (s.offset + s.count - 1) / b.width - first + 1;
      parts.push_back({&s, first, items, used});
      if (b.source == Source::board) {
        // With one kind, consecutive items are consecutive channels and fit one query. With
        // several, the kinds alternate from item to item, so each item needs its own.
        if (b.kinds.size() == 1) {
          queries.push_back({b.kinds[0], first, items, values.data() + used});
        } else {
          for (unsigned i = 0; i < items; ++i)
            queries.push_back(
                {b.kind_of(first + i), b.channel_of(first + i), 1, values.data() + used + i});
        }
      } else if (b.source == Source::word) {
        const unsigned channels = b.kinds[0] == Kind::input ? core_.identity().digital_inputs
                                                            : core_.identity().digital_outputs;
        parts.back().word = word_bits_.size();
        word_bits_.push_back({channels, {}});
        queries.push_back({b.kinds[0], 0, channels, word_bits_.back().second.data()});
      }
      used += items;
    }
    // Has to come before core_.read(), which puts its results into the same array through the
    // query pointers.
    std::fill_n(values.begin(), used, 0);  // clear coils read 0
    // A read that touches only clear coils or daemon status has no queries and does not go to the
    // board.
    if (!queries.empty())
      if (const CallStatus st = core_.read(queries); !st.ok())
        return fail(st.status == ERR_INVALID_PARAMETER ? Exception::illegal_data_value
                                                       : Exception::device_failure,
                    st);
    std::shared_ptr<const Snapshot> snapshot;
    std::array<std::uint16_t, kMaxValues> words;  // the first n are the answer
    std::size_t n = 0;
    for (const Part& p : parts) {
      const Block& b = *p.segment->block;
      if (b.source == Source::word) {
        const auto& [channels, bits] = word_bits_[p.word];
        std::uint32_t word = 0;
        for (unsigned ch = 0; ch < channels; ++ch)
          if (bits[ch] != 0) word |= 1U << ch;
        values[p.at] = word;
      } else if (b.source == Source::daemon) {
        // Fetched at most once and after the board read, so all status registers in one answer
        // describe the same snapshot.
        if (!snapshot) snapshot = core_.snapshot();
        const StatusSource source{statistics_, core_.identity(), *snapshot};
        for (unsigned i = 0; i < p.items; ++i) values[p.at + i] = b.status(source, p.first + i);
      }  // clear coils read 0
      // Walks registers, not items, counted from the start of the block. In the example of offset
      // 1 and 2 registers, r = 1 gives item 0, word 1, and r = 2 gives item 1, word 0.
      for (unsigned r = p.segment->offset; r < p.segment->offset + p.segment->count; ++r) {
        const auto value = static_cast<std::uint32_t>(values[p.at + r / b.width - p.first]);
        words[n++] = b.width == 1 ? static_cast<std::uint16_t>(value)
                                  : word_of(value, r % b.width, settings_.word_order);
      }
    }
    const std::span<const std::uint16_t> answer(words.data(), n);
    if (area == Area::coils || area == Area::discrete_inputs)
      encode_bits(response_, request_.function, answer);
    else
      encode_registers(response_, request_.function, answer);
    return {};
  }

  // A write refused before the core sees it, logged like the core's own refusals.
  Outcome refuse(const Origin& origin, Exception code, const std::string& why) {
    core_.refused(origin, "write to " + std::to_string(request_.write_address) + " (" +
                              std::to_string(request_.write_count) + "): " + why);
    return fail(code);
  }

  Outcome write(Area area, bool then_read) {
    const Identity& id = core_.identity();
    Origin origin{peer_.protocol, peer_.address, peer_.principal, areas(settings_.writes)};
    // A role can only narrow the configured permissions. If the settings allow outputs and
    // counters and the role allows outputs and configuration, only outputs remain.
    if (peer_.role_writes) {
      origin.writes.outputs = origin.writes.outputs && peer_.role_writes->outputs;
      origin.writes.counters = origin.writes.counters && peer_.role_writes->counters;
      origin.writes.configuration = origin.writes.configuration && peer_.role_writes->configuration;
    }
    if (!resolve(area, request_.write_address, request_.write_count, id, writes_))
      return refuse(origin, Exception::illegal_data_address, "no such address");
    // The read range is checked before anything is written, so a bad read address leaves the board
    // unchanged.
    if (then_read && !resolve(area, request_.address, request_.count, id, reads_))
      return fail(Exception::illegal_data_address);
    // Everything Modbus itself refuses is refused before the core sees the batch.
    std::vector<Command> commands;
    // Runs on across the segments, because the request's data is one sequence however many blocks
    // it covers.
    std::size_t index = 0;
    for (const Segment& s : writes_) {
      const Block& b = *s.block;
      if (b.access() == qevad::Area::read_only)
        return refuse(origin, Exception::illegal_data_address,
                      std::string(b.name) + " is read-only");
      // Writes off for the block's area refuse even a write that would run no command (a 0 to
      // a clear coil).
      if (!origin.writes.allows(b.access()))
        return refuse(origin, Exception::illegal_data_address,
                      std::string("writes to ") + b.name + " are off");
      // 32-bit values are written whole.
      if (s.offset % b.width != 0 || s.count % b.width != 0)
        return refuse(origin, Exception::illegal_data_address,
                      std::string("half of a 32-bit value of ") + b.name);
      for (unsigned k = 0; k < s.count / b.width; ++k) {
        const unsigned item = s.offset / b.width + k;
        // Taken in a statement of its own, so the first register of a pair is fetched before the
        // second advances index.
        std::uint32_t value = written_word(request_, index++);
        if (b.width == 2) {
          value = join_words(static_cast<std::uint16_t>(value), written_word(request_, index++),
                             settings_.word_order);
        }
        if (b.source == Source::clear) {
          if (value > 1) return fail(Exception::illegal_data_value);
          // Clear blocks have a single kind, so the item number is the channel. A 0 is accepted
          // and adds no command.
          if (value == 1) commands.push_back({b.kinds[0], item, 0});
          continue;
        }
        // 32-bit settings are signed: the register pair carries their two's complement.
        const std::int64_t signed_value =
            b.width == 2 ? static_cast<std::int64_t>(static_cast<std::int32_t>(value))
                         : static_cast<std::int64_t>(value);
        commands.push_back({b.kind_of(item), b.channel_of(item), signed_value});
      }
    }
    if (!commands.empty()) {
      // All segments go to the core as one batch, so a write across several blocks is not split
      // into separate calls.
      const BatchResult result = core_.apply(commands, origin);
      if (!result.ok()) return fail(exception_for(result.outcome, result.failure), result.failure);
    } else if (core_.stopping()) {
      // A write of zeros to clear coils never reaches apply(), so the stopping state is tested
      // here to give the same busy answer as other writes.
      return fail(Exception::device_busy);
    }
    // Reading after apply() lets the answer show the board after the write. If this read fails,
    // the client gets an exception although the write was carried out.
    if (then_read) return read_part(area);
    encode_write_echo(response_, request_);
    return {};
  }

  Outcome identification() {
    const Identity& id = core_.identity();
    // The order is fixed by encode_identification(): vendor, product code, revision.
    const std::array<std::string_view, 3> objects = {"QEVA", id.model_bytes, id.firmware_bytes};
    if (!encode_identification(response_, request_, objects))
      return fail(Exception::illegal_data_address);
    return {};
  }

  const Request& request_;
  BoardCore& core_;
  const Settings& settings_;
  const Statistics& statistics_;
  const Peer& peer_;
  Response& response_;
  std::vector<Segment> reads_;
  std::vector<Segment> writes_;
  // The bit masks' channels (at most two in one request: the input and the output word); a
  // deque, so the queries' pointers stay where they are.
  std::deque<std::pair<unsigned, std::array<std::int64_t, 32>>> word_bits_;
};

}  // namespace

Outcome serve(const Request& request, BoardCore& core, const Settings& settings,
              const Statistics& statistics, const Peer& peer, Response& response) {
  return RequestRun(request, core, settings, statistics, peer, response).run();
}

}  // namespace qevad::modbus
