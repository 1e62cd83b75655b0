#include "requests.hpp"

namespace sim {
namespace {

using enum Shape;
using enum Direction;

// clang-format off
const std::map<std::uint32_t, RequestShape> kShapes{
    {0x1001, {CallerText, 32, Out, "GetModuleName"}},            // module name
    {0x1002, {CallerText, 64, Out, "GetFirmwareVer"}},           // firmware version
    {0x1003, {Fixed, 4, Out, "GetModuleConfig"}},                // module configuration
    {0x1004, {Fixed, 4, Out, "GetWDTTimeout"}},                  // watchdog time-out, get
    {0x1005, {Fixed, 4, Out, "DIO_GetValues"}},                  // value word
    {0x1006, {Fixed, 4, In, "DO_SetValues"}},                    // output word
    {0x1007, {Fixed, 5, In, "AI_SetIntegrationMode"}},           // module configuration write
    {0x1008, {Fixed, 4, InOut, "SetWDTTimeout"}},                // watchdog time-out, set
    {0x1009, {Fixed, 2, In, "DO_SetValue"}},                     // single output
    {0x100A, {IoConfigs, 0, Out, "GetIOConfigs"}},               // whole-board configuration, get
    {0x100B, {IoConfigs, 0, In, "SetIOConfigs"}},                // whole-board configuration, set
    {0x100C, {Fixed, 2, InOut, "GetDIConfig"}},                  // DI configuration, get
    {0x100D, {Fixed, 2, InOut, "GetDOConfig"}},                  // DO configuration, get
    {0x100E, {Fixed, 2, In, "SetDIConfig"}},                     // DI configuration, set
    {0x100F, {Fixed, 2, In, "SetDOConfig"}},                     // DO configuration, set
    {0x1010, {Fixed, 12, InOut, "DI_GetDiFilterMiniSignalWidth"}},// input filter, get
    {0x1011, {Fixed, 12, In, "DI_SetDiFilterMiniSignalWidth"}},  // input filter, set
    {0x1012, {Fixed, 20, InOut, "DO_GetPulseOutputWidthAndDelayTime"}},// pulse width, get
    {0x1013, {Fixed, 20, In, "DO_SetPulseOutputWidthAndDelayTime"}},// pulse width, set
    {0x1014, {Fixed, 12, InOut, "DO_GetPulseOutputCount"}},      // pulse count, get
    {0x1015, {Fixed, 12, In, "DO_SetPulseOutputCount"}},         // pulse count, set
    {0x1016, {Fixed, 32, Out, "DO_GetDiagnostic"}},              // diagnostic block
    {0x1017, {Fixed, 2, InOut, "CNT_GetStatus"}},                // counter run flag, get
    {0x1018, {Fixed, 2, In, "CNT_SetStatus"}},                   // counter run flag, set
    {0x1019, {Fixed, 8, InOut, "CNT_GetValue"}},                 // counter value
    {0x101A, {Fixed, 4, In, "CNT_Clear"}},                       // counter clear
    {0x101B, {Fixed, 2, InOut, "ALM_GetLatchStatus"}},           // alarm latch, get
    {0x101C, {Fixed, 2, In, "ALM_SetLatchClear"}},               // alarm latch, clear
    {0x101D, {Fixed, 2, Out, "AI_GetAutoFilterEnabled"}},        // auto filter word, get
    {0x101E, {Fixed, 2, In, "AI_SetAutoFilterEnabled"}},         // auto filter word, set
    {0x101F, {Fixed, 4, Out, "AI_GetAutoFilterProgress"}},       // auto filter progress
    {0x1020, {Fixed, 4, Out, "AI_GetAutoFilterSampleRate"}},     // auto filter sample rate
    {0x1021, {None, 0, In, "AI_SetAutoFilter"}},                 // start auto filter scan
    {0x1022, {Fixed, 1, Out, "AI_GetBurnoutDetect"}},            // burnout detect, get
    {0x1023, {Fixed, 1, In, "AI_SetBurnoutDetect"}},             // burnout detect, set
    {0x1024, {Fixed, 1, Out, "AI_GetBurnoutValue"}},             // burnout value, get
    {0x1025, {Fixed, 1, In, "AI_SetBurnoutValue"}},              // burnout value, set
    {0x1026, {Fixed, 8, InOut, "AI_GetInputRange"}},             // input range, get
    {0x1027, {Fixed, 8, In, "AI_SetInputRange"}},                // input range, set
    {0x1028, {Fixed, 1, Out, "AI_GetChannelEnabled"}},           // channel enable mask, get
    {0x1029, {Fixed, 1, In, "AI_SetChannelEnabled"}},            // channel enable mask, set
    {0x102A, {Fixed, 16, InOut, "AI_GetFloatValue"}},            // single reading
    {0x102B, {Fixed, 72, Out, "AI_GetFloatValues"}},             // block of readings
    {0x102F, {Fixed, 136, InOut, "DirectAsciiCommand"}},         // direct ASCII command
    {0x1030, {None, 0, In, "FWDL_ChgToDownloadMode"}},           // change to download mode
    {0x1031, {Fixed, 1, Out, "FWDL_ReadMode"}},                  // read mode byte
    {0x1032, {None, 0, In, "FWDL_DownloadStart"}},               // download start
    {0x1033, {Fixed, 96, InOut, "FWDL_TransmitPacket"}},         // transmit packet
};
// clang-format on

}  // namespace

const std::map<std::uint32_t, RequestShape>& request_shapes() { return kShapes; }

const RequestShape* request_shape(std::uint32_t code) {
  const auto found = kShapes.find(code);
  return found == kShapes.end() ? nullptr : &found->second;
}

}  // namespace sim
