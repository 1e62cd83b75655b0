#include "requests.hpp"

namespace sim {
namespace {

using enum Shape;
using enum Direction;

// clang-format off
const std::map<std::uint32_t, RequestShape> kShapes{
    {0x1001, {CallerText, 32, Out}},   // module name
    {0x1002, {CallerText, 64, Out}},   // firmware version
    {0x1003, {Fixed, 4, Out}},         // module configuration
    {0x1004, {Fixed, 4, Out}},         // watchdog time-out, get
    {0x1005, {Fixed, 4, Out}},         // value word
    {0x1006, {Fixed, 4, In}},          // output word
    {0x1007, {Fixed, 5, In}},          // module configuration write
    {0x1008, {Fixed, 4, InOut}},       // watchdog time-out, set
    {0x1009, {Fixed, 2, In}},          // single output
    {0x100A, {IoConfigs, 0, Out}},     // whole-board configuration, get
    {0x100B, {IoConfigs, 0, In}},      // whole-board configuration, set
    {0x100C, {Fixed, 2, InOut}},       // DI configuration, get
    {0x100D, {Fixed, 2, InOut}},       // DO configuration, get
    {0x100E, {Fixed, 2, In}},          // DI configuration, set
    {0x100F, {Fixed, 2, In}},          // DO configuration, set
    {0x1010, {Fixed, 12, InOut}},      // input filter, get
    {0x1011, {Fixed, 12, In}},         // input filter, set
    {0x1012, {Fixed, 20, InOut}},      // pulse width, get
    {0x1013, {Fixed, 20, In}},         // pulse width, set
    {0x1014, {Fixed, 12, InOut}},      // pulse count, get
    {0x1015, {Fixed, 12, In}},         // pulse count, set
    {0x1016, {Fixed, 32, Out}},        // diagnostic block
    {0x1017, {Fixed, 2, InOut}},       // counter run flag, get
    {0x1018, {Fixed, 2, In}},          // counter run flag, set
    {0x1019, {Fixed, 8, InOut}},       // counter value
    {0x101A, {Fixed, 4, In}},          // counter clear
    {0x101B, {Fixed, 2, InOut}},       // alarm latch, get
    {0x101C, {Fixed, 2, In}},          // alarm latch, clear
    {0x101D, {Fixed, 2, Out}},         // auto filter word, get
    {0x101E, {Fixed, 2, In}},          // auto filter word, set
    {0x101F, {Fixed, 4, Out}},         // auto filter progress
    {0x1020, {Fixed, 4, Out}},         // auto filter sample rate
    {0x1021, {None, 0, In}},           // start auto filter scan
    {0x1022, {Fixed, 1, Out}},         // burnout detect, get
    {0x1023, {Fixed, 1, In}},          // burnout detect, set
    {0x1024, {Fixed, 1, Out}},         // burnout value, get
    {0x1025, {Fixed, 1, In}},          // burnout value, set
    {0x1026, {Fixed, 8, InOut}},       // input range, get
    {0x1027, {Fixed, 8, In}},          // input range, set
    {0x1028, {Fixed, 1, Out}},         // channel enable mask, get
    {0x1029, {Fixed, 1, In}},          // channel enable mask, set
    {0x102A, {Fixed, 16, InOut}},      // single reading
    {0x102B, {Fixed, 72, Out}},        // block of readings
    {0x102F, {Fixed, 136, InOut}},     // direct ASCII command
    {0x1030, {None, 0, In}},           // change to download mode
    {0x1031, {Fixed, 1, Out}},         // read mode byte
    {0x1032, {None, 0, In}},           // download start
    {0x1033, {Fixed, 96, InOut}},      // transmit packet
};
// clang-format on

}  // namespace

const RequestShape* request_shape(std::uint32_t code) {
  const auto found = kShapes.find(code);
  return found == kShapes.end() ? nullptr : &found->second;
}

}  // namespace sim
