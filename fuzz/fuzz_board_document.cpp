// The web panel's board document from whatever the board may say: texts of any bytes (the
// core makes them UTF-8, this target does not, so the document's own safety is what is
// checked), readings of any bits (NaN and infinities too), any validity, any changes. Checked:
// the document and its change entries always become text, that text is JSON (a reading that is
// not finite never shows as a number) and a point that is not current never carries a value
// unless it is stale.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "http/board_document.hpp"
#include "http/json_text.hpp"
#include "support.hpp"

namespace {

using namespace qevad;
using nlohmann::json;

Validity validity(FuzzedDataProvider& data) {
  Validity v;
  v.state = static_cast<Validity::State>(data.ConsumeIntegralInRange<int>(0, 4));
  if (v.state == Validity::State::failed || v.state == Validity::State::stale)
    v.failure = {data.ConsumeIntegral<int>() | 1, "CNT_GetValue"};
  v.since = std::chrono::system_clock::time_point(
      std::chrono::seconds(data.ConsumeIntegralInRange<std::int64_t>(0, 1LL << 32)));
  return v;
}

template <class T, class Make>
std::vector<Point<T>> points(FuzzedDataProvider& data, std::size_t count, Make make) {
  std::vector<Point<T>> result;
  for (std::size_t n = 0; n < count; ++n) {
    Point<T> p;
    p.value = make();
    p.validity = validity(data);
    result.push_back(p);
  }
  return result;
}

void check_points(const json& entries) {
  for (const json& entry : entries) {
    const json& point = entry.contains("state") ? entry : entry["value"];
    const std::string state = point["state"];
    fuzz::check(state == "current" || state == "stale" || point["value"].is_null(),
                "a point that could not be read carries a value");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  FuzzedDataProvider data(bytes, size);
  Identity identity;
  identity.model = data.ConsumeRandomLengthString(64);
  identity.firmware = data.ConsumeRandomLengthString(64);
  const std::size_t inputs = data.ConsumeIntegralInRange<std::size_t>(0, 32);
  const std::size_t outputs = data.ConsumeIntegralInRange<std::size_t>(0, 32);
  const std::size_t analog = data.ConsumeIntegralInRange<std::size_t>(0, 8);
  Snapshot snapshot;
  snapshot.inputs = points<bool>(data, inputs, [&] { return data.ConsumeBool(); });
  snapshot.outputs = points<bool>(data, outputs, [&] { return data.ConsumeBool(); });
  snapshot.counters =
      points<std::uint32_t>(data, inputs, [&] { return data.ConsumeIntegral<std::uint32_t>(); });
  snapshot.counting = points<bool>(data, inputs, [&] { return data.ConsumeBool(); });
  snapshot.latches = points<bool>(data, inputs, [&] { return data.ConsumeBool(); });
  snapshot.analog = points<AnalogReading>(data, analog, [&] {
    const std::uint32_t bits = data.ConsumeIntegral<std::uint32_t>();
    AnalogReading reading;
    std::memcpy(&reading.value, &bits, sizeof bits);
    reading.status = data.ConsumeIntegral<std::uint8_t>();
    reading.range = data.ConsumeIntegral<std::uint8_t>();
    return reading;
  });
  std::vector<Change> changes;
  while (data.remaining_bytes() > 0 && changes.size() < 64)
    changes.push_back({static_cast<Kind>(data.ConsumeIntegralInRange<int>(0, 25)),
                       data.ConsumeIntegralInRange<unsigned>(0, 40)});

  const json document = qevad::http::board_document(identity, snapshot, {});
  const json parsed = json::parse(qevad::http::json_text(document), nullptr, false);
  fuzz::check(!parsed.is_discarded(), "the document's text is not JSON");
  for (const char* key : {"digital_inputs", "digital_outputs", "latches", "counters", "analog"})
    check_points(parsed[key]);
  const json changed = qevad::http::document_changes(snapshot, changes);
  fuzz::check(!json::parse(qevad::http::json_text(changed), nullptr, false).is_discarded(),
              "the changes' text is not JSON");
  return 0;
}
