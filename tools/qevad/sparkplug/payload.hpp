// The Sparkplug B payload as plain values: what qevad sends (births, data, deaths) and what it
// takes from a host (NCMD, DCMD). encode() and decode() turn it into the protobuf bytes of
// sparkplug_b.proto and back, through nanopb.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qevad::sparkplug {

// The data types a metric or property declares (the numbers are the protocol's).
enum class DataType : std::uint32_t {
  unknown = 0,
  int8 = 1,
  int16 = 2,
  int32 = 3,
  int64 = 4,
  uint8 = 5,
  uint16 = 6,
  uint32 = 7,
  uint64 = 8,
  float32 = 9,
  float64 = 10,
  boolean = 11,
  string = 12,
  date_time = 13,
  text = 14,
};

// A value as carried: null (is_null), or one of the wire's value fields: std::uint32_t is
// int_value (the types of 8 and 16 bits, Int32), std::uint64_t long_value (UInt32, the 64-bit
// types, DateTime). The protocol puts UInt32 in long_value; value_of() picks by type.
using Value =
    std::variant<std::monostate, bool, std::uint32_t, std::uint64_t, float, double, std::string>;

// The field a number of `type` travels in.
Value value_of(DataType type, std::uint64_t number);

struct Property {
  std::string key;
  DataType type = DataType::unknown;
  Value value;
  bool operator==(const Property&) const = default;
};

struct Metric {
  std::string name;  // empty: not sent (a metric known by its alias)
  std::optional<std::uint64_t> alias;
  std::optional<std::uint64_t> timestamp;  // ms since the epoch
  DataType type = DataType::unknown;       // unknown: not sent (a data message by alias)
  Value value;
  std::vector<Property> properties;
  // Decoding only: the value was of a kind qevad does not take (data set, template, bytes...).
  bool unsupported = false;
  bool operator==(const Metric&) const = default;
};

struct Payload {
  std::optional<std::uint64_t> timestamp;
  std::optional<std::uint64_t> seq;
  std::vector<Metric> metrics;
  bool operator==(const Payload&) const = default;
};

// Texts longer than this are cut (at a character boundary) when a value is encoded: the
// protocol's value fields have a fixed room here.
constexpr std::size_t kMaxTextValue = 255;

std::string encode(const Payload& payload);

// What decode() accepts from a peer: more, or longer names, and the payload is refused.
struct DecodeLimits {
  std::size_t metrics = 1024;
  std::size_t name_length = 512;
  std::size_t properties = 64;
};

// The payload, or the reason it cannot be read ("not a Sparkplug B payload: ...").
std::variant<Payload, std::string> decode(std::string_view bytes, const DecodeLimits& limits = {});

}  // namespace qevad::sparkplug
