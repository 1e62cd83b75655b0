/*
 * Turns the [roles] section into named sets of rights and answers what a certificate's role text
 * allows. Parsing fills the table role by role and checks the default last. A lookup goes through
 * effective() to settle the role name and then through rights() for its flags.
 */
#include "config/roles.hpp"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "config.hpp"

namespace qevad {

namespace {

// The refusal text in parse_roles() spells these words out again, so a new right has to be added
// in both places.
constexpr std::array<std::pair<const char*, bool Rights::*>, 4> kRights = {{
    {"read", &Rights::read},
    {"write_outputs", &Rights::write_outputs},
    {"write_counters", &Rights::write_counters},
    {"write_configuration", &Rights::write_configuration},
}};

bool good_name(const std::string& name) {
  return !name.empty() && name.size() <= 64 && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-' || c == '.';
  });
}

}  // namespace

std::string Roles::effective(const std::optional<std::string>& certificate_role) const {
  // With default "viewer", a certificate naming "operator" gets "viewer" when the table has no
  // "operator".
  if (certificate_role && table.contains(*certificate_role)) return *certificate_role;
  return default_role;
}

Rights Roles::rights(const std::string& role) const {
  const auto found = table.find(role);
  return found == table.end() ? Rights{} : found->second;
}

void parse_roles(Section& section, Roles& roles) {
  for (const std::string& name : section.keys()) {
    if (name == "default") continue;
    if (!good_name(name))
      section.fail(name.c_str(), "a role name is 1 to 64 letters, digits, '_', '-' or '.'");
    if (name == kNoRole) section.fail(name.c_str(), "\"none\" is the built-in role without rights");
    std::vector<std::string> names;
    section.get(name.c_str(), names);
    Rights rights;
    for (const std::string& right : names) {
      const auto found = std::find_if(kRights.begin(), kRights.end(),
                                      [&](const auto& entry) { return right == entry.first; });
      if (found == kRights.end())
        section.fail(name.c_str(), "'" + right +
                                       "' is not a right (read, write_outputs, write_counters, "
                                       "write_configuration)");
      // The flags start false and none implies another: ["write_outputs"] does not grant read, an
      // empty array gives a role without rights, and a repeated word changes nothing.
      rights.*(found->second) = true;
    }
    roles.table[name] = rights;
  }
  // Read after the loop, so the default may name a role that stands further down in the file.
  section.get("default", roles.default_role);
  if (roles.default_role != kNoRole && !roles.table.contains(roles.default_role))
    section.fail("default",
                 "'" + roles.default_role + "' is not a role of this table (or \"none\")");
}

}  // namespace qevad
