// The roles table ([roles]): what each role named in a client certificate may do, shared by
// the secure Modbus listener and HTTPS. A certificate without a role, or with one the table
// does not name, gets the default role; the built-in role "none" may do nothing.
#pragma once

#include <map>
#include <optional>
#include <string>

namespace qevad {

class Section;

struct Rights {
  bool read = false;                 // every read: inputs, outputs, counters, settings, status
  bool write_outputs = false;        // the digital outputs
  bool write_counters = false;       // counter run flags, counter and latch clears
  bool write_configuration = false;  // settings (Modbus holding registers)
  bool any_write() const { return write_outputs || write_counters || write_configuration; }
  bool operator==(const Rights&) const = default;
};

inline constexpr const char* kNoRole = "none";

struct Roles {
  std::string default_role = kNoRole;
  std::map<std::string, Rights> table;

  // The role a certificate's role text stands for: itself when the table names it, else the
  // default.
  std::string effective(const std::optional<std::string>& certificate_role) const;
  Rights rights(const std::string& role) const;  // nothing for "none" and unknown names
  bool operator==(const Roles&) const = default;
};

// [roles]: `default = "NAME"` and `NAME = ["read", "write_outputs", ...]` per role.
void parse_roles(Section& section, Roles& roles);

}  // namespace qevad
