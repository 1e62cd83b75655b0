// What a role may ask over secure Modbus: each request needs the right of every block it
// reads or writes; what it lacks is named (exception 1 at the server).
#include <gtest/gtest.h>

#include <array>
#include <cstdint>

#include "modbus/register_map.hpp"  // Identity
#include "modbus/role_check.hpp"

namespace qevad::modbus {
namespace {

// Checks, with no server running, which right missing_right() reports as lacking for a Modbus
// request. request() fills the write fields for 0x05, 0x06, 0x0F, 0x10 and 0x17 and the read
// fields for the other codes, so a caller that wants 0x17 must add the read half itself. The test
// passes each request, with a board's identity and a set of rights, to missing_right() and
// compares the name that comes back; nullptr stands for allowed.
Request request(std::uint8_t function, std::uint16_t address, std::uint16_t count) {
  Request r;
  r.function = function;
  const bool writes = function == 0x05 || function == 0x06 || function == 0x0F || function == 0x10;
  if (writes || function == 0x17) {
    r.write_address = address;
    r.write_count = count;
  } else {
    r.address = address;
    r.count = count;
  }
  return r;
}

TEST(RoleCheck, EachRequestNeedsTheRightOfWhatItTouches) {
  Identity qeva3120;
  qeva3120.model = "QEVA-3120";
  qeva3120.digital_inputs = 12;
  qeva3120.digital_outputs = 12;
  // The flags are positional: read, write outputs, write counters, write configuration. Two of
  // them swapped would still compile and give a role the wrong rights.
  const Rights none{};
  const Rights viewer{true, false, false, false};
  const Rights operator_role{true, true, true, false};
  const Rights writer{false, true, false, false};  // writes outputs, reads nothing
  const Rights engineer{true, true, true, true};
  struct Case {
    const char* name;
    Request request;
    Rights rights;
    const char* missing;  // nullptr: allowed
  };
  Request identification = request(0x2B, 0, 0);
  identification.device_id_code = 1;
  Request read_write = request(0x17, 0, 2);  // reads 10-11, writes holding 0-1
  read_write.address = 10;
  read_write.count = 2;
  // The board's 12 outputs are coils 0-11, and coil 100 belongs to the counters. So 0x0F from 0
  // with 101 coils ends at coil 100 and needs write_counters as well. Address 9000 lies in no
  // block: a role without a write right is stopped there, one that has some is left to the map's
  // answer.
  const Case cases[] = {
      {"none reads", request(0x02, 0, 4), none, "read"},
      {"none identifies", identification, none, "read"},
      {"viewer reads inputs", request(0x02, 0, 4), viewer, nullptr},
      {"viewer reads registers", request(0x03, 0, 4), viewer, nullptr},
      {"viewer identifies", identification, viewer, nullptr},
      {"viewer writes an output", request(0x05, 0, 1), viewer, "write_outputs"},
      {"viewer writes nowhere", request(0x05, 9000, 1), viewer, "a write right"},
      {"operator writes outputs", request(0x0F, 0, 12), operator_role, nullptr},
      {"operator clears a counter", request(0x05, 200, 1), operator_role, nullptr},
      {"operator writes a setting", request(0x06, 0, 1), operator_role, "write_configuration"},
      {"operator 0x17", read_write, operator_role, "write_configuration"},
      {"operator writes nowhere: the map's", request(0x05, 9000, 1), operator_role, nullptr},
      {"writer writes an output", request(0x05, 11, 1), writer, nullptr},
      {"writer writes a counter flag", request(0x05, 100, 1), writer, "write_counters"},
      {"writer runs past the outputs", request(0x0F, 0, 101), writer, "write_counters"},
      {"writer reads", request(0x01, 0, 1), writer, "read"},
      {"engineer 0x17", read_write, engineer, nullptr},
      {"engineer writes settings", request(0x10, 0, 8), engineer, nullptr},
  };
  for (const Case& c : cases) {
    const char* missing = missing_right(c.request, qeva3120, c.rights);
    // The message is built only when the check fails, and then missing is not null, so a null
    // pointer is never streamed.
    if (c.missing == nullptr)
      EXPECT_EQ(missing, nullptr) << c.name << ": " << missing;
    else
      EXPECT_STREQ(missing, c.missing) << c.name;
  }
}

}  // namespace
}  // namespace qevad::modbus
