// qevad's Sparkplug B decoder, which reads the NCMD and DCMD payloads any client of the broker
// may publish: any bytes decode or are refused with a reason, within the limits, and what
// decodes encodes to bytes that decode to the same payload.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "sparkplug/payload.hpp"
#include "support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qevad::sparkplug;
  const DecodeLimits limits;
  const auto result = decode(std::string_view(reinterpret_cast<const char*>(data), size), limits);
  if (const auto* why = std::get_if<std::string>(&result)) {
    fuzz::check(why->starts_with("not a Sparkplug B payload: "), "a refusal says why");
    return 0;
  }
  const Payload& payload = std::get<Payload>(result);
  fuzz::check(payload.metrics.size() <= limits.metrics, "metric limit");
  for (const Metric& metric : payload.metrics) {
    fuzz::check(metric.name.size() <= limits.name_length, "name limit");
    fuzz::check(metric.properties.size() <= limits.properties, "property limit");
  }
  // Compared as bytes: a NaN is not equal to itself.
  const std::string bytes = encode(payload);
  const auto again = decode(bytes, limits);
  fuzz::check(std::holds_alternative<Payload>(again), "a payload's own encoding decodes");
  fuzz::check(encode(std::get<Payload>(again)) == bytes, "the encoding is stable");
  return 0;
}
