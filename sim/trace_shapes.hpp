// Each request record as named fields. A trace keeps values by field name rather than one
// machine's bytes, so it replays on a machine of another byte order or word size; the record's
// size and direction come from the request table (requests.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "requests.hpp"

namespace sim::trace {

enum class FieldType {
  U8,
  U16,
  I32,
  U32,
  Text,   // characters; NUL bytes at its end are not kept
  Bytes,  // raw bytes
};

// Who fills a field: the caller before the request, the driver in its answer, or both.
enum class Flow { In, Out, InOut };

struct Field {
  std::string_view name;
  std::size_t offset;
  FieldType type;
  std::size_t length;  // Text and Bytes: bytes (0: up to the record's end)
  Flow flow;
  unsigned shift = 0;  // a bit range of a U16 (width 0: the whole number)
  unsigned width = 0;
};

struct RecordShape {
  std::uint32_t code;
  std::string_view name;  // REQ_...
  std::span<const Field> fields;
  const RequestShape* request;  // size and direction, from the request table
};

// nullptr for a code or name the driver does not know.
const RecordShape* record_shape(std::uint32_t code);
const RecordShape* record_shape(std::string_view name);
std::span<const RecordShape> record_shapes();

// A request that only reads (GET and READ requests): it may be answered again from its
// recording when a program polls more often than it did while recorded.
bool only_reads(const RecordShape& shape);

// A field's value: a number, or the bytes of a Text or Bytes field.
using Value = std::variant<std::int64_t, std::string>;
struct FieldValue {
  std::string name;
  Value value;
  bool operator==(const FieldValue&) const = default;
};
using Fields = std::vector<FieldValue>;

// The caller's fields (In and InOut) or the driver's (Out and InOut).
enum class Side { Request, Reply };
bool on_side(const Field& field, Side side);

// The record's length in bytes: the request table's size, or for the caller's configuration
// buffer the model's channel count (`io_configs`). CallerText: the longest text with its NUL.
std::size_t record_length(const RecordShape& shape, std::size_t io_configs);

// The fields of `side` read from a record in this machine's byte order.
Fields decode(const RecordShape& shape, std::span<const std::uint8_t> record, Side side);
// Writes the fields of `side` into a record in this machine's byte order; bits and bytes of the
// record that no such field covers are left as they are. The fields must have passed check().
void encode(const RecordShape& shape, const Fields& fields, std::span<std::uint8_t> record,
            Side side);

// Why `fields` do not fit the fields of `side` (missing, unknown, out of range, too long), or
// nullopt when they do.
std::optional<std::string> check(const RecordShape& shape, const Fields& fields, Side side);

}  // namespace sim::trace
