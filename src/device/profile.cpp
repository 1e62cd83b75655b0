#include "device/profile.hpp"

// 0 at load: every channel check fails and DIO_GetValues answers ERR_DEVICE_NOT_SUPPORTED.
extern "C" {
QEVA_VISIBLE uint32_t g_DevType = 0;
QEVA_VISIBLE uint32_t g_DevDiTotal = 0;
QEVA_VISIBLE uint32_t g_DevDoTotal = 0;
QEVA_VISIBLE uint32_t g_DevAiTotal = 0;
QEVA_VISIBLE uint32_t g_DevAoTotal = 0;
}
