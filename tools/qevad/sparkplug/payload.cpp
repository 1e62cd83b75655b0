/*
 * Converts Sparkplug B payloads between the program's Payload structures and protobuf bytes, using
 * nanopb. Variable-length parts (metrics, names, properties) go through callbacks: encode() hands
 * nanopb pointers into the caller's Payload, which the callbacks walk, while decode() hands it a
 * Decoding that the callbacks fill, metric by metric. A callback that returns false stops the
 * whole run, so one bad metric refuses the entire payload. set_value and get_value are the two
 * directions of the value mapping, shared by metrics and properties. No state outlives a call.
 */
#include "sparkplug/payload.hpp"

#include <pb_decode.h>
#include <pb_encode.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "sparkplug_b.pb.h"

namespace qevad::sparkplug {
namespace {

using PbPayload = org_eclipse_tahu_protobuf_Payload;
using PbMetric = org_eclipse_tahu_protobuf_Payload_Metric;
using PbPropertySet = org_eclipse_tahu_protobuf_Payload_PropertySet;
using PbPropertyValue = org_eclipse_tahu_protobuf_Payload_PropertyValue;

// The tags of the value fields, which differ between a metric and a property value.
template <class Pb>
struct ValueTags;
// set_value and get_value take their tags from here, so one template body serves both messages.
// The primary template is only declared, so using another message type fails to compile instead of
// picking wrong tags.
template <>
struct ValueTags<PbMetric> {
  static constexpr pb_size_t int_value = org_eclipse_tahu_protobuf_Payload_Metric_int_value_tag;
  static constexpr pb_size_t long_value = org_eclipse_tahu_protobuf_Payload_Metric_long_value_tag;
  static constexpr pb_size_t float_value = org_eclipse_tahu_protobuf_Payload_Metric_float_value_tag;
  static constexpr pb_size_t double_value =
      org_eclipse_tahu_protobuf_Payload_Metric_double_value_tag;
  static constexpr pb_size_t boolean_value =
      org_eclipse_tahu_protobuf_Payload_Metric_boolean_value_tag;
  static constexpr pb_size_t string_value =
      org_eclipse_tahu_protobuf_Payload_Metric_string_value_tag;
};
template <>
struct ValueTags<PbPropertyValue> {
  static constexpr pb_size_t int_value =
      org_eclipse_tahu_protobuf_Payload_PropertyValue_int_value_tag;
  static constexpr pb_size_t long_value =
      org_eclipse_tahu_protobuf_Payload_PropertyValue_long_value_tag;
  static constexpr pb_size_t float_value =
      org_eclipse_tahu_protobuf_Payload_PropertyValue_float_value_tag;
  static constexpr pb_size_t double_value =
      org_eclipse_tahu_protobuf_Payload_PropertyValue_double_value_tag;
  static constexpr pb_size_t boolean_value =
      org_eclipse_tahu_protobuf_Payload_PropertyValue_boolean_value_tag;
  static constexpr pb_size_t string_value =
      org_eclipse_tahu_protobuf_Payload_PropertyValue_string_value_tag;
};

// The longest prefix of `text` within `room` bytes that does not split a UTF-8 sequence.
std::size_t cut_at_character(std::string_view text, std::size_t room) {
  if (text.size() <= room) return text.size();
  // Here text is longer than room, so text[end] is readable. It is the first byte to be dropped:
  // while that is a continuation byte (10xxxxxx), the cut lies inside a character and moves back.
  // Example: "aé" is 61 C3 A9; with room 2, text[2] is A9, so end becomes 1; text[1] is C3, a lead
  // byte, and the result is "a".
  std::size_t end = room;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0U) == 0x80U) --end;
  return end;
}

// Sets the value fields of a metric or a property value; false for a null value.
template <class Pb>
bool set_value(Pb& out, const Value& value) {
  using Tags = ValueTags<Pb>;
  return std::visit(
      [&out](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        // A null leaves out untouched. Its which_value stays 0 from the zero initialiser, so no
        // value field is written, and the caller must set is_null itself.
        if constexpr (std::is_same_v<T, std::monostate>) {
          return false;
        } else if constexpr (std::is_same_v<T, bool>) {
          out.which_value = Tags::boolean_value;
          out.value.boolean_value = v;
        } else if constexpr (std::is_same_v<T, std::uint32_t>) {
          out.which_value = Tags::int_value;
          out.value.int_value = v;
        } else if constexpr (std::is_same_v<T, std::uint64_t>) {
          out.which_value = Tags::long_value;
          out.value.long_value = v;
        } else if constexpr (std::is_same_v<T, float>) {
          out.which_value = Tags::float_value;
          out.value.float_value = v;
        } else if constexpr (std::is_same_v<T, double>) {
          out.which_value = Tags::double_value;
          out.value.double_value = v;
        } else {
          out.which_value = Tags::string_value;
          // The field is a fixed array, so a longer text is shortened without an error. One byte
          // is kept back for the NUL, which nanopb needs to find the end of the string.
          const std::size_t size = cut_at_character(v, sizeof(out.value.string_value) - 1);
          std::memcpy(out.value.string_value, v.data(), size);
          out.value.string_value[size] = '\0';
        }
        return true;
      },
      value);
}

// The reverse of set_value. The flag behind unsupported is set but not cleared here, so its
// starting value is the caller's business.
template <class Pb>
Value get_value(const Pb& in, bool* unsupported) {
  using Tags = ValueTags<Pb>;
  switch (in.which_value) {
    case Tags::boolean_value:
      return in.value.boolean_value;
    case Tags::int_value:
      return in.value.int_value;
    case Tags::long_value:
      return in.value.long_value;
    case Tags::float_value:
      return in.value.float_value;
    case Tags::double_value:
      return in.value.double_value;
    case Tags::string_value:
      // strnlen stops at the first NUL, or at the end of the array if there is none, so the read
      // stays inside the field.
      return std::string(in.value.string_value,
                         strnlen(in.value.string_value, sizeof(in.value.string_value)));
    // No value field was on the wire. The result is the same null as for an explicit is_null.
    case 0:
      return std::monostate{};
    default:
      *unsupported = true;
      return std::monostate{};
  }
}

// ---- encoding ----------------------------------------------------------------------------------

bool encode_text(pb_ostream_t* stream, const pb_field_t* field, void* const* arg) {
  // The argument points into the caller's Payload, which must stay alive and unchanged until
  // pb_encode returns. nanopb runs the callbacks inside a submessage once to measure it and again
  // to write it, so they must give the same output each time.
  const auto* text = static_cast<const std::string*>(*arg);
  return pb_encode_tag_for_field(stream, field) &&
         pb_encode_string(stream, reinterpret_cast<const pb_byte_t*>(text->data()), text->size());
}

// Keys and values are two separate repeated fields on the wire, matched by position alone. This
// and encode_values must therefore walk the same vector in the same order and skip nothing.
bool encode_keys(pb_ostream_t* stream, const pb_field_t* field, void* const* arg) {
  for (const Property& property : *static_cast<const std::vector<Property>*>(*arg)) {
    if (!pb_encode_tag_for_field(stream, field) ||
        !pb_encode_string(stream, reinterpret_cast<const pb_byte_t*>(property.key.data()),
                          property.key.size()))
      return false;
  }
  return true;
}

bool encode_values(pb_ostream_t* stream, const pb_field_t* field, void* const* arg) {
  for (const Property& property : *static_cast<const std::vector<Property>*>(*arg)) {
    PbPropertyValue value = org_eclipse_tahu_protobuf_Payload_PropertyValue_init_zero;
    value.has_type = true;
    value.type = static_cast<std::uint32_t>(property.type);
    // A null property still takes its place in the list; leaving it out would shift every later
    // value onto the wrong key.
    if (!set_value(value, property.value)) {
      value.has_is_null = true;
      value.is_null = true;
    }
    if (!pb_encode_tag_for_field(stream, field) ||
        !pb_encode_submessage(stream, org_eclipse_tahu_protobuf_Payload_PropertyValue_fields,
                              &value))
      return false;
  }
  return true;
}

bool encode_metrics(pb_ostream_t* stream, const pb_field_t* field, void* const* arg) {
  for (const Metric& metric : *static_cast<const std::vector<Metric>*>(*arg)) {
    PbMetric out = org_eclipse_tahu_protobuf_Payload_Metric_init_zero;
    // Without a callback nanopb leaves the field out, which is how a metric is sent by alias
    // alone.
    if (!metric.name.empty()) {
      out.name.funcs.encode = encode_text;
      out.name.arg = const_cast<std::string*>(&metric.name);
    }
    // The has_ flag decides whether the field is written, so alias 0 is sent as a real alias,
    // while the 0 from value_or is mere filler when there is none.
    out.has_alias = metric.alias.has_value();
    out.alias = metric.alias.value_or(0);
    out.has_timestamp = metric.timestamp.has_value();
    out.timestamp = metric.timestamp.value_or(0);
    if (metric.type != DataType::unknown) {
      out.has_datatype = true;
      out.datatype = static_cast<std::uint32_t>(metric.type);
    }
    if (!set_value(out, metric.value)) {
      out.has_is_null = true;
      out.is_null = true;
    }
    if (!metric.properties.empty()) {
      out.has_properties = true;
      auto* properties = const_cast<std::vector<Property>*>(&metric.properties);
      out.properties.keys.funcs.encode = encode_keys;
      out.properties.keys.arg = properties;
      out.properties.values.funcs.encode = encode_values;
      out.properties.values.arg = properties;
    }
    if (!pb_encode_tag_for_field(stream, field) ||
        !pb_encode_submessage(stream, org_eclipse_tahu_protobuf_Payload_Metric_fields, &out))
      return false;
  }
  return true;
}

// nanopb's measuring passes use a stream without a callback, so bytes reach the string only in the
// writing pass, in their final order.
bool write_string(pb_ostream_t* stream, const pb_byte_t* data, std::size_t count) {
  static_cast<std::string*>(stream->state)->append(reinterpret_cast<const char*>(data), count);
  return true;
}

// ---- decoding ----------------------------------------------------------------------------------

struct Decoding {
  const DecodeLimits& limits;
  Payload& payload;
  // nanopb reports a refusing callback only in general terms, so the precise reason travels here
  // and decode() prefers it.
  std::string error;  // set by a callback that refuses
};

// A bounded text: the destination and the limit, for decode_text.
struct TextTarget {
  std::string* text;
  std::size_t limit;
  Decoding* decoding;
};

bool decode_text(pb_istream_t* stream, const pb_field_t* /*field*/, void** arg) {
  auto* target = static_cast<TextTarget*>(*arg);
  // nanopb gives the callback a substream holding just this field, so bytes_left is the text's
  // length. Checking it before the resize keeps an oversized name from being allocated. A text of
  // exactly limit bytes passes.
  if (stream->bytes_left > target->limit) {
    target->decoding->error = "a name longer than " + std::to_string(target->limit) + " bytes";
    return false;
  }
  target->text->resize(stream->bytes_left);
  return pb_read(stream, reinterpret_cast<pb_byte_t*>(target->text->data()), stream->bytes_left);
}

// Collects one metric's keys and values apart, since they arrive as separate fields; decode_metric
// pairs them once both lists are complete.
struct PropertiesTarget {
  std::vector<std::string> keys;
  std::vector<Property> values;
  Decoding* decoding;
};

bool decode_key(pb_istream_t* stream, const pb_field_t* field, void** arg) {
  auto* target = static_cast<PropertiesTarget*>(*arg);
  // Checked before adding: with a limit of 2, the third key finds two stored and is refused.
  if (target->keys.size() >= target->decoding->limits.properties) {
    target->decoding->error = "more than " + std::to_string(target->decoding->limits.properties) +
                              " properties in a metric";
    return false;
  }
  std::string& key = target->keys.emplace_back();
  TextTarget text{&key, target->decoding->limits.name_length, target->decoding};
  // decode_text expects the pointer to an argument pointer that nanopb would pass, so a local one
  // stands in. Keys thus get the same length limit as metric names.
  void* text_arg = &text;
  return decode_text(stream, field, &text_arg);
}

bool decode_property_value(pb_istream_t* stream, const pb_field_t* /*field*/, void** arg) {
  auto* target = static_cast<PropertiesTarget*>(*arg);
  if (target->values.size() >= target->decoding->limits.properties) {
    target->decoding->error = "more than " + std::to_string(target->decoding->limits.properties) +
                              " properties in a metric";
    return false;
  }
  PbPropertyValue in = org_eclipse_tahu_protobuf_Payload_PropertyValue_init_zero;
  if (!pb_decode(stream, org_eclipse_tahu_protobuf_Payload_PropertyValue_fields, &in)) return false;
  Property& property = target->values.emplace_back();
  property.type = static_cast<DataType>(in.type);
  // The flag is dropped: a property with a value kind not handled here keeps its type and is
  // stored as null, without marking the metric.
  bool unsupported = false;
  if (!(in.has_is_null && in.is_null)) property.value = get_value(in, &unsupported);
  return true;
}

bool decode_metric(pb_istream_t* stream, const pb_field_t* /*field*/, void** arg) {
  auto* decoding = static_cast<Decoding*>(*arg);
  if (decoding->payload.metrics.size() >= decoding->limits.metrics) {
    decoding->error = "more than " + std::to_string(decoding->limits.metrics) + " metrics";
    return false;
  }
  Metric metric;
  // These targets live on the stack, and the message below holds pointers to them, so they must
  // outlast the pb_decode call.
  TextTarget name{&metric.name, decoding->limits.name_length, decoding};
  PropertiesTarget properties{{}, {}, decoding};
  PbMetric in = org_eclipse_tahu_protobuf_Payload_Metric_init_zero;
  in.name.funcs.decode = decode_text;
  in.name.arg = &name;
  in.properties.keys.funcs.decode = decode_key;
  in.properties.keys.arg = &properties;
  in.properties.values.funcs.decode = decode_property_value;
  in.properties.values.arg = &properties;
  if (!pb_decode(stream, org_eclipse_tahu_protobuf_Payload_Metric_fields, &in)) return false;
  if (in.has_alias) metric.alias = in.alias;
  if (in.has_timestamp) metric.timestamp = in.timestamp;
  if (in.has_datatype) metric.type = static_cast<DataType>(in.datatype);
  // An is_null that is true wins over any value field sent along with it.
  if (!(in.has_is_null && in.is_null)) metric.value = get_value(in, &metric.unsupported);
  // Pairing is by position, so with 3 keys and 2 values there is no telling which key lacks its
  // value, and the metric is refused.
  if (properties.keys.size() != properties.values.size()) {
    decoding->error = "a metric's properties have " + std::to_string(properties.keys.size()) +
                      " keys but " + std::to_string(properties.values.size()) + " values";
    return false;
  }
  for (std::size_t i = 0; i < properties.keys.size(); ++i) {
    properties.values[i].key = std::move(properties.keys[i]);
    metric.properties.push_back(std::move(properties.values[i]));
  }
  // Added last, so a metric refused above leaves no half-filled entry in the payload.
  decoding->payload.metrics.push_back(std::move(metric));
  return true;
}

}  // namespace

// Picks the alternative of Value that decides the wire field: the listed integer types become
// 32-bit and go into int_value, all others but boolean stay 64-bit and go into long_value. The
// cast keeps the low 32 bits, so an int32 of -1 widened to 64 bits comes out as 0xFFFFFFFF. It
// does not narrow further: 300 as uint8 stays 300.
Value value_of(DataType type, std::uint64_t number) {
  switch (type) {
    case DataType::int8:
    case DataType::int16:
    case DataType::int32:
    case DataType::uint8:
    case DataType::uint16:
      return static_cast<std::uint32_t>(number);
    case DataType::boolean:
      return number != 0;
    default:
      return number;
  }
}

std::string encode(const Payload& payload) {
  PbPayload out = org_eclipse_tahu_protobuf_Payload_init_zero;
  out.has_timestamp = payload.timestamp.has_value();
  out.timestamp = payload.timestamp.value_or(0);
  // Presence is kept apart from the number, so a seq of 0 is written out and differs from a
  // payload without seq.
  out.has_seq = payload.seq.has_value();
  out.seq = payload.seq.value_or(0);
  out.metrics.funcs.encode = encode_metrics;
  out.metrics.arg = const_cast<std::vector<Metric>*>(&payload.metrics);
  std::string bytes;
  // SIZE_MAX lifts nanopb's size limit, as the string grows with the output.
  pb_ostream_t stream{write_string, &bytes, SIZE_MAX, 0, nullptr};
  // Writing into a string cannot fail, and every field is within its room by construction.
  if (!pb_encode(&stream, org_eclipse_tahu_protobuf_Payload_fields, &out))
    throw std::logic_error(std::string("sparkplug: cannot encode: ") + PB_GET_ERROR(&stream));
  return bytes;
}

std::variant<Payload, std::string> decode(std::string_view bytes, const DecodeLimits& limits) {
  Payload payload;
  // Holds references to limits and payload, so the callbacks append straight into the local
  // payload; on failure it is discarded with whatever metrics it had gathered.
  Decoding decoding{limits, payload, {}};
  PbPayload in = org_eclipse_tahu_protobuf_Payload_init_zero;
  in.metrics.funcs.decode = decode_metric;
  in.metrics.arg = &decoding;
  pb_istream_t stream =
      pb_istream_from_buffer(reinterpret_cast<const pb_byte_t*>(bytes.data()), bytes.size());
  // Empty input is not an error: it gives a Payload with no timestamp, seq or metrics.
  if (!pb_decode(&stream, org_eclipse_tahu_protobuf_Payload_fields, &in)) {
    std::string why = !decoding.error.empty() ? decoding.error : PB_GET_ERROR(&stream);
    return "not a Sparkplug B payload: " + why;
  }
  if (in.has_timestamp) payload.timestamp = in.timestamp;
  if (in.has_seq) payload.seq = in.seq;
  return payload;
}

}  // namespace qevad::sparkplug
