/*
 * Describes request records as tables of named fields and converts between raw records and
 * name/value pairs by walking those tables. The field layouts are checked for gaps and overlaps at
 * compile time, then joined once, at first use, with size and direction from the request table. A
 * caller looks a shape up by code or name and passes it on to decode(), encode() or check(), which
 * use on_side() to pick the fields of the request or of the reply. check() has to come before
 * encode(), which relies on its verdict about value types and ranges. The joined table is the only
 * shared state and is not changed once built.
 */
#include "trace_shapes.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

namespace sim::trace {
namespace {

using enum FieldType;
using enum Flow;

// The length stays 0 and the bit width keeps its default of 0. A width of 0 is what tells the code
// below to treat the value as a whole number rather than a bit range.
constexpr Field number(std::string_view name, std::size_t offset, FieldType type, Flow flow) {
  return {name, offset, type, 0, flow};
}
// Bits [shift, shift + width) of the 16-bit word at offset 0.
constexpr Field bits(std::string_view name, unsigned shift, unsigned width, Flow flow) {
  return {name, 0, U16, 0, flow, shift, width};
}
constexpr Field text(std::string_view name, std::size_t offset, std::size_t length, Flow flow) {
  // A length of 0 makes the field run to the end of the record, so its real size is known only
  // once a record or its request shape is at hand.
  return {name, offset, Text, length, flow};
}
constexpr Field bytes(std::string_view name, std::size_t offset, std::size_t length, Flow flow) {
  return {name, offset, Bytes, length, flow};
}

// Gives the size of number fields only. Text and Bytes return 0 because their size is in
// Field::length, so callers have to handle those two types before they use this result.
constexpr std::size_t width_of(FieldType type) {
  switch (type) {
    case U8:
      return 1;
    case U16:
      return 2;
    case I32:
    case U32:
      return 4;
    case Text:
    case Bytes:
      break;
  }
  return 0;
}

// Packed channel word: channel number in bits 8-15, value byte in bits 0-7.
constexpr Field kChannelGet[] = {bits("channel", 8, 8, In), bits("value", 0, 8, Out)};
// Both parts belong to the caller here, so decoding the reply side of such a request yields no
// fields at all.
constexpr Field kChannelSet[] = {bits("channel", 8, 8, In), bits("value", 0, 8, In)};
// Auto filter word: rate in bits 0-3, enable byte in bits 4-11.
constexpr Field kAutoFilterGet[] = {bits("rate", 0, 4, Out), bits("enabled", 4, 8, Out),
                                    bits("unused", 12, 4, Out)};
// The spare bits are a field of their own because fields_tile() accepts a bit word only when all
// 16 bits are covered: 0x000F | 0x0FF0 | 0xF000 = 0xFFFF.
constexpr Field kAutoFilterSet[] = {bits("rate", 0, 4, In), bits("enabled", 4, 8, In),
                                    bits("unused", 12, 4, In)};

constexpr Field kModuleName[] = {text("name", 0, 0, Out)};
constexpr Field kFirmwareVersion[] = {text("version", 0, 0, Out)};
constexpr Field kModuleConfig[] = {bytes("config_bytes", 0, 4, Out)};
constexpr Field kModuleConfigWrite[] = {number("config", 0, U8, In), bytes("constants", 1, 4, In)};
constexpr Field kWatchdogGet[] = {number("timeout", 0, I32, Out)};
// Being InOut, the timeout is on both sides: check() demands it among the caller's fields and
// again among the driver's.
constexpr Field kWatchdogSet[] = {number("timeout", 0, I32, InOut)};
constexpr Field kValueWord[] = {number("bits", 0, U32, Out)};
constexpr Field kOutputWord[] = {number("bits", 0, U32, In)};
// The length is open because this buffer's size is not fixed by the layout; record_length() takes
// it from `io_configs`.
constexpr Field kIoConfigsGet[] = {bytes("configs", 0, 0, Out)};
constexpr Field kIoConfigsSet[] = {bytes("configs", 0, 0, In)};
constexpr Field kFilterGet[] = {number("channel", 0, I32, In), number("low", 4, I32, Out),
                                number("high", 8, I32, Out)};
constexpr Field kFilterSet[] = {number("channel", 0, I32, In), number("low", 4, I32, In),
                                number("high", 8, I32, In)};
constexpr Field kPulseWidthGet[] = {number("channel", 0, I32, In), number("low_width", 4, I32, Out),
                                    number("high_width", 8, I32, Out),
                                    number("low_to_high_delay", 12, I32, Out),
                                    number("high_to_low_delay", 16, I32, Out)};
constexpr Field kPulseWidthSet[] = {number("channel", 0, I32, In), number("low_width", 4, I32, In),
                                    number("high_width", 8, I32, In),
                                    number("low_to_high_delay", 12, I32, In),
                                    number("high_to_low_delay", 16, I32, In)};
constexpr Field kPulseCountGet[] = {number("channel", 0, I32, In),
                                    number("continue_flag", 4, U32, Out),
                                    number("count", 8, I32, Out)};
constexpr Field kPulseCountSet[] = {number("channel", 0, I32, In),
                                    number("continue_flag", 4, U32, In),
                                    number("count", 8, I32, In)};
constexpr Field kDiagnostic[] = {bytes("diagnostic", 0, 32, Out)};
constexpr Field kCounterValue[] = {number("channel", 0, I32, In), number("value", 4, U32, Out)};
constexpr Field kCounterClear[] = {number("channel", 0, I32, In)};
constexpr Field kProgress[] = {number("progress", 0, I32, Out)};
constexpr Field kSampleRate[] = {number("sample_rate", 0, I32, Out)};
constexpr Field kDetectGet[] = {number("detect", 0, U8, Out)};
constexpr Field kDetectSet[] = {number("detect", 0, U8, In)};
constexpr Field kBurnoutGet[] = {number("value", 0, U8, Out)};
constexpr Field kBurnoutSet[] = {number("value", 0, U8, In)};
constexpr Field kRangeGet[] = {number("channel", 0, I32, In), number("range", 4, U32, Out)};
constexpr Field kRangeSet[] = {number("channel", 0, I32, In), number("range", 4, U32, In)};
constexpr Field kMaskGet[] = {number("mask", 0, U8, Out)};
constexpr Field kMaskSet[] = {number("mask", 0, U8, In)};
// The padding is listed so that the layout has no hole up to its end: 4 + 8 + 1 + 3 = 16 bytes.
constexpr Field kSingleReading[] = {number("channel", 0, I32, In), text("text", 4, 8, Out),
                                    number("status", 12, U8, Out), bytes("padding", 13, 3, Out)};
constexpr Field kBlockReading[] = {
    text("text_0", 0, 8, Out),  text("text_1", 8, 8, Out),  text("text_2", 16, 8, Out),
    text("text_3", 24, 8, Out), text("text_4", 32, 8, Out), text("text_5", 40, 8, Out),
    text("text_6", 48, 8, Out), text("text_7", 56, 8, Out), bytes("statuses", 64, 8, Out)};
// The reply is Bytes rather than Text, so NUL bytes at its end are kept and check() wants exactly
// 64 bytes, whatever reply_length says.
constexpr Field kCommand[] = {number("command_length", 0, U32, In), text("command", 4, 64, In),
                              number("reply_length", 68, U32, Out), bytes("reply", 72, 64, Out)};
constexpr Field kModeByte[] = {number("mode", 0, U8, Out)};
constexpr Field kPacket[] = {number("send_length", 0, I32, In), bytes("send_data", 4, 72, In),
                             number("reply_length", 76, I32, Out),
                             bytes("reply_data", 80, 16, Out)};

// Fields follow one another without gaps or overlap (a word's bit ranges likewise), so a
// decoded record holds every byte of it; the test suite checks each ends at the record's size.
constexpr bool fields_tile(std::span<const Field> fields) {
  // `end` is the offset where the next whole field must start, and `bits_covered` collects the bit
  // ranges seen so far. The two are kept apart because bit ranges share one word and do not
  // advance the offset.
  std::size_t end = 0;
  unsigned bits_covered = 0;
  for (const Field& field : fields) {
    if (field.width != 0) {
      // For shift 8 and width 8 this is 0xFF << 8 = 0xFF00. A bit already present in
      // `bits_covered` means that two ranges overlap.
      const unsigned mask = ((1U << field.width) - 1) << field.shift;
      if (field.offset != 0 || (bits_covered & mask) != 0) return false;
      bits_covered |= mask;
      continue;
    }
    if (field.offset != end) return false;
    end += field.type == Text || field.type == Bytes ? field.length : width_of(field.type);
  }
  // Either there are no bit ranges, which also lets a request without fields pass, or they fill
  // the whole word and no whole field stands beside them.
  return bits_covered == 0 || (bits_covered == 0xFFFF && end == 0);
}

// The part of a RecordShape that can be a compile-time constant, which lets the static_assert
// below test the layouts. The pointer into the request table is added at run time in shapes().
struct Entry {
  std::uint32_t code;
  std::string_view name;
  std::span<const Field> fields;
};

// clang-format off
constexpr std::array<Entry, 48> kEntries{{
    {0x1001, "REQ_GET_MODULE_NAME", kModuleName},
    {0x1002, "REQ_GET_FIRMWARE_VER", kFirmwareVersion},
    {0x1003, "REQ_GET_MODULE_CONFIG", kModuleConfig},
    {0x1004, "REQ_GET_WDT_TIMEOUT", kWatchdogGet},
    {0x1005, "REQ_DIO_GET_VALUES", kValueWord},
    {0x1006, "REQ_DO_SET_VALUES", kOutputWord},
    {0x1007, "REQ_SET_MODULE_CONFIG", kModuleConfigWrite},
    {0x1008, "REQ_SET_WDT_TIMEOUT", kWatchdogSet},
    {0x1009, "REQ_DO_SET_VALUE", kChannelSet},
    {0x100A, "REQ_GET_IO_CONFIGS", kIoConfigsGet},
    {0x100B, "REQ_SET_IO_CONFIGS", kIoConfigsSet},
    {0x100C, "REQ_GET_DI_CONFIG", kChannelGet},
    {0x100D, "REQ_GET_DO_CONFIG", kChannelGet},
    {0x100E, "REQ_SET_DI_CONFIG", kChannelSet},
    {0x100F, "REQ_SET_DO_CONFIG", kChannelSet},
    {0x1010, "REQ_DI_GET_FILTER", kFilterGet},
    {0x1011, "REQ_DI_SET_FILTER", kFilterSet},
    {0x1012, "REQ_DO_GET_PULSE_WIDTH", kPulseWidthGet},
    {0x1013, "REQ_DO_SET_PULSE_WIDTH", kPulseWidthSet},
    {0x1014, "REQ_DO_GET_PULSE_COUNT", kPulseCountGet},
    {0x1015, "REQ_DO_SET_PULSE_COUNT", kPulseCountSet},
    {0x1016, "REQ_DO_GET_DIAGNOSTIC", kDiagnostic},
    {0x1017, "REQ_CNT_GET_STATUS", kChannelGet},
    {0x1018, "REQ_CNT_SET_STATUS", kChannelSet},
    {0x1019, "REQ_CNT_GET_VALUE", kCounterValue},
    {0x101A, "REQ_CNT_CLEAR", kCounterClear},
    {0x101B, "REQ_ALM_GET_LATCH_STATUS", kChannelGet},
    {0x101C, "REQ_ALM_CLEAR_LATCH", kChannelSet},
    {0x101D, "REQ_AI_GET_AUTO_FILTER_ENABLED", kAutoFilterGet},
    {0x101E, "REQ_AI_SET_AUTO_FILTER_ENABLED", kAutoFilterSet},
    {0x101F, "REQ_AI_GET_AUTO_FILTER_PROGRESS", kProgress},
    {0x1020, "REQ_AI_GET_AUTO_FILTER_SAMPLE_RATE", kSampleRate},
    {0x1021, "REQ_AI_START_AUTO_FILTER", {}},
    {0x1022, "REQ_AI_GET_BURNOUT_DETECT", kDetectGet},
    {0x1023, "REQ_AI_SET_BURNOUT_DETECT", kDetectSet},
    {0x1024, "REQ_AI_GET_BURNOUT_VALUE", kBurnoutGet},
    {0x1025, "REQ_AI_SET_BURNOUT_VALUE", kBurnoutSet},
    {0x1026, "REQ_AI_GET_INPUT_RANGE", kRangeGet},
    {0x1027, "REQ_AI_SET_INPUT_RANGE", kRangeSet},
    {0x1028, "REQ_AI_GET_CHANNEL_ENABLED", kMaskGet},
    {0x1029, "REQ_AI_SET_CHANNEL_ENABLED", kMaskSet},
    {0x102A, "REQ_AI_GET_FLOAT_VALUE", kSingleReading},
    {0x102B, "REQ_AI_GET_FLOAT_VALUES", kBlockReading},
    {0x102F, "REQ_DIRECT_ASCII_COMMAND", kCommand},
    {0x1030, "REQ_FWDL_CHANGE_TO_DOWNLOAD_MODE", {}},
    {0x1031, "REQ_FWDL_READ_MODE", kModeByte},
    {0x1032, "REQ_FWDL_DOWNLOAD_START", {}},
    {0x1033, "REQ_FWDL_TRANSMIT_PACKET", kPacket},
}};
// clang-format on

static_assert(std::ranges::all_of(kEntries, [](const Entry& e) { return fields_tile(e.fields); }));

// Built by the first call and kept until the process ends; the language makes this initialisation
// run once even when threads race for it. The vector is not changed afterwards, so pointers and
// spans into it stay valid. Codes listed above must also be in the request table, since longest()
// and record_length() follow `request` without testing it.
const std::vector<RecordShape>& shapes() {
  static const std::vector<RecordShape> table = [] {
    std::vector<RecordShape> built;
    built.reserve(kEntries.size());
    for (const Entry& entry : kEntries)
      built.push_back({entry.code, entry.name, entry.fields, request_shape(entry.code)});
    return built;
  }();
  return table;
}

// Bit ranges are of type U16, so they start at 0 like the other unsigned types.
std::int64_t minimum(const Field& field) {
  return field.type == I32 ? std::numeric_limits<std::int32_t>::min() : 0;
}
std::int64_t maximum(const Field& field) {
  // A width of 4 gives 15 and a width of 8 gives 255. decode() and encode() also use this result
  // as the mask of a bit range, so it must stay a run of ones.
  if (field.width != 0) return (std::int64_t{1} << field.width) - 1;
  switch (field.type) {
    case U8:
      return 0xFF;
    case U16:
      return 0xFFFF;
    case I32:
      return std::numeric_limits<std::int32_t>::max();
    default:
      // Reached for U32. The result is 64 bits wide, so this is 4294967295 and not -1.
      return 0xFFFFFFFF;
  }
}

// The longest value of a Text or Bytes field; a caller's text keeps room for its NUL.
std::size_t longest(const RecordShape& shape, const Field& field) {
  // The order matters: a fixed length in the layout wins, and only open-ended fields take their
  // limit from the kind of request.
  if (field.length != 0) return field.length;
  if (shape.request->shape == Shape::CallerText) return shape.request->size - 1;
  return std::numeric_limits<std::uint8_t>::max();  // a configuration byte per channel
}

}  // namespace

// A linear search over the 48 entries. Codes in a gap of the table, such as 0x102C, give nullptr.
// The pointer returned stays valid for the life of the process.
const RecordShape* record_shape(std::uint32_t code) {
  const auto& table = shapes();
  const auto found = std::ranges::find(table, code, &RecordShape::code);
  return found == table.end() ? nullptr : &*found;
}

const RecordShape* record_shape(std::string_view name) {
  const auto& table = shapes();
  const auto found = std::ranges::find(table, name, &RecordShape::name);
  return found == table.end() ? nullptr : &*found;
}

std::span<const RecordShape> record_shapes() { return shapes(); }

// Goes by the request's name alone, so the name given to a new entry decides the answer.
// REQ_FWDL_READ_MODE counts as reading through "_READ_", while REQ_DIRECT_ASCII_COMMAND has
// neither part and does not.
bool only_reads(const RecordShape& shape) {
  return shape.name.find("_GET_") != std::string_view::npos ||
         shape.name.find("_READ_") != std::string_view::npos;
}

bool on_side(const Field& field, Side side) {
  // For fields that are not InOut, the two comparisons must agree: In with Request gives true ==
  // true, Out with Reply gives false == false, and the mixed pairs differ.
  return field.flow == Flow::InOut || (field.flow == Flow::In) == (side == Side::Request);
}

std::size_t record_length(const RecordShape& shape, std::size_t io_configs) {
  return shape.request->shape == Shape::IoConfigs ? io_configs : shape.request->size;
}

// The result follows the order of the shape's fields. A record that is too short is no error:
// texts and bytes are cut at its end, and numbers that do not fit are left out, which check()
// would then report as missing.
Fields decode(const RecordShape& shape, std::span<const std::uint8_t> record, Side side) {
  Fields fields;
  for (const Field& field : shape.fields) {
    if (!on_side(field, side)) continue;
    if (field.type == Text || field.type == Bytes) {
      // Clamping the start keeps `record.size() - start` from wrapping below zero; a field that
      // lies wholly past the end becomes an empty value.
      const std::size_t start = std::min(field.offset, record.size());
      const std::size_t length =
          field.length == 0 ? record.size() - start : std::min(field.length, record.size() - start);
      std::string value(reinterpret_cast<const char*>(record.data()) + start, length);
      // Only NULs at the end go; one between other characters stays. If the text is all NULs,
      // find_last_not_of() returns npos, npos + 1 wraps to 0, and the whole value is erased.
      if (field.type == Text) value.erase(value.find_last_not_of('\0') + 1);
      fields.push_back({std::string(field.name), std::move(value)});
      continue;
    }
    if (field.offset + width_of(field.type) > record.size()) continue;
    std::int64_t value = 0;
    switch (field.type) {
      case U8:
        value = sim::field<std::uint8_t>(record, field.offset);
        break;
      case U16:
        value = sim::field<std::uint16_t>(record, field.offset);
        break;
      case I32:
        // Read as signed, so that the four bytes FF FF FF FF become -1 here but 4294967295 in a
        // U32 field.
        value = sim::field<std::int32_t>(record, field.offset);
        break;
      default:
        value = sim::field<std::uint32_t>(record, field.offset);
        break;
    }
    // With the word 0x0153 of an auto filter record, rate is 0x0153 & 0xF = 3 and enabled is
    // (0x0153 >> 4) & 0xFF = 0x15.
    if (field.width != 0) value = (value >> field.shift) & maximum(field);
    fields.push_back({std::string(field.name), value});
  }
  return fields;
}

void encode(const RecordShape& shape, const Fields& fields, std::span<std::uint8_t> record,
            Side side) {
  for (const Field& field : shape.fields) {
    if (!on_side(field, side)) continue;
    const auto given = std::ranges::find(fields, field.name, &FieldValue::name);
    // A field without a value is skipped and its bytes in the record stay as they were.
    if (given == fields.end()) continue;
    // The type of the value, not of the field, chooses this branch, which is why check() must have
    // passed. A string given for a number field, whose length is 0, would be written over the rest
    // of the record.
    if (const auto* value = std::get_if<std::string>(&given->value)) {
      const std::size_t start = std::min(field.offset, record.size());
      const std::size_t room =
          field.length == 0 ? record.size() - start : std::min(field.length, record.size() - start);
      const std::size_t copied = std::min(room, value->size());
      std::memcpy(record.data() + start, value->data(), copied);
      // Clears what is left of the field so that no earlier bytes remain: "abc" in an 8-byte field
      // is followed by 5 NULs. A text that fills its field gets no NUL.
      std::memset(record.data() + start + copied, 0, room - copied);
      continue;
    }
    if (field.offset + width_of(field.type) > record.size()) continue;
    const std::int64_t value = std::get<std::int64_t>(given->value);
    switch (field.type) {
      case U8:
        sim::set_field(record, field.offset, static_cast<std::uint8_t>(value));
        break;
      case U16: {
        auto word = static_cast<std::uint16_t>(value);
        if (field.width != 0) {
          // Replaces only this field's bits, so the ranges of one word can be written one by one
          // and a reply keeps the caller's part. With 0x0300 in the record (channel 3) and a value
          // of 0x41, the mask is 0x00FF and the word becomes 0x0341.
          const auto mask = static_cast<std::uint16_t>(maximum(field) << field.shift);
          word = static_cast<std::uint16_t>((sim::field<std::uint16_t>(record, 0) & ~mask) |
                                            ((value << field.shift) & mask));
        }
        sim::set_field(record, field.offset, word);
        break;
      }
      case I32:
        // The narrowing casts in this switch lose nothing for values within minimum() and
        // maximum().
        sim::set_field(record, field.offset, static_cast<std::int32_t>(value));
        break;
      default:
        sim::set_field(record, field.offset, static_cast<std::uint32_t>(value));
        break;
    }
  }
}

// Reports the first problem found, with names that do not belong ahead of missing or unfit values.
// Look-ups by name take the first match, as they do in encode().
std::optional<std::string> check(const RecordShape& shape, const Fields& fields, Side side) {
  for (const FieldValue& given : fields) {
    const auto field = std::ranges::find(shape.fields, given.name, &Field::name);
    // A field of the other side counts as unknown too: "value" is refused in the request of
    // REQ_GET_DI_CONFIG, where the driver fills it.
    if (field == shape.fields.end() || !on_side(*field, side))
      return "unknown field \"" + given.name + "\"";
  }
  for (const Field& field : shape.fields) {
    if (!on_side(field, side)) continue;
    const auto given = std::ranges::find(fields, field.name, &FieldValue::name);
    const std::string name = "field \"" + std::string(field.name) + "\"";
    if (given == fields.end()) return name + " is missing";
    const bool text_or_bytes = field.type == Text || field.type == Bytes;
    // The two sides differ when a text field holds a number or a number field holds a text.
    // Passing this test is what makes the std::get below unable to throw.
    if (text_or_bytes != std::holds_alternative<std::string>(given->value))
      return name + (text_or_bytes ? " must be a text" : " must be a number");
    if (const auto* value = std::get_if<std::string>(&given->value)) {
      const std::size_t most = longest(shape, field);
      if (value->size() > most)
        return name + " holds " + std::to_string(value->size()) + " bytes, at most " +
               std::to_string(most) + " fit";
      // Bytes of a fixed length must match it exactly, whereas a shorter Text is fine because
      // encode() pads it and decode() strips the padding. For the 4 config_bytes, 5 bytes fail the
      // test above and 3 fail here.
      if (field.type == Bytes && field.length != 0 && value->size() != field.length)
        return name + " holds " + std::to_string(value->size()) + " bytes, not " +
               std::to_string(field.length);
      continue;
    }
    const std::int64_t value = std::get<std::int64_t>(given->value);
    // Bit ranges are held to their own width: a rate of 16 is refused as outside 0 to 15, where
    // encode() would have masked it to 0.
    if (value < minimum(field) || value > maximum(field))
      return name + " is " + std::to_string(value) + ", outside " + std::to_string(minimum(field)) +
             " to " + std::to_string(maximum(field));
  }
  return std::nullopt;
}

}  // namespace sim::trace
