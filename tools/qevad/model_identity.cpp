/*
 * Answers from a fixed table what a board of a given model looks like, with no board attached. A
 * lookup walks kModels in order and copies the first matching row into an Identity, and the name
 * list comes from the same table, so a new row reaches both.
 */
#include "model_identity.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include "qevaapi.h"

namespace qevad {
namespace {

struct KnownModel {
  std::string_view name;
  std::uint32_t device_type;
  unsigned digital_inputs;
  unsigned digital_outputs;
  unsigned analog_inputs;
};
constexpr std::array<KnownModel, 3> kModels{{
    {"QEVA-3120", DEV_TYPE_QEVA3120, 12, 12, 0},
    {"QEVA-3140", DEV_TYPE_QEVA3140, 8, 8, 0},
    {"QEVA-3105", DEV_TYPE_QEVA3105, 5, 4, 8},
}};

bool same_name(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    // toupper() is undefined for a negative char, hence the cast.
    return std::toupper(static_cast<unsigned char>(x)) ==
           std::toupper(static_cast<unsigned char>(y));
  });
}

}  // namespace

std::optional<Identity> model_identity(std::string_view model) {
  for (const KnownModel& known : kModels) {
    if (!same_name(known.name, model)) continue;
    Identity identity;
    // The table's spelling, not the caller's: "qeva-3105" gives "QEVA-3105".
    identity.model = identity.model_bytes = std::string(known.name);
    identity.device_type = known.device_type;
    identity.digital_inputs = known.digital_inputs;
    identity.digital_outputs = known.digital_outputs;
    identity.analog_inputs = known.analog_inputs;
    return identity;
  }
  return std::nullopt;
}

std::vector<std::string> model_names() {
  std::vector<std::string> names;
  names.reserve(kModels.size());
  for (const KnownModel& known : kModels) names.emplace_back(known.name);
  return names;
}

}  // namespace qevad
