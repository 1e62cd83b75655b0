/* The public header compiles as C99 and the library links and runs from a C program. */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "qevaapi.h"

/* Walks the C interface in order, from the checksum through open, read, logging and close, and
   gives each failing step its own exit code. The log handler here adds every length to the size_t
   passed as user. */
static void count_bytes(const char* bytes, size_t length, void* user) {
  (void)bytes;
  *(size_t*)user += length;
}

static int count_packets(int32_t done, int32_t total, int final_result, void* user) {
  (void)total;
  (void)final_result;
  *(int32_t*)user = done;
  return 0;
}

int main(void) {
  uint8_t trailer[2];
  uint32_t inputs = 0;
  uint32_t outputs = 0;
  int handle = -1;
  int major = 0;
  size_t routed_bytes = 0;
  const char* text = "123456789";
  QevaImageCheck check;
  int32_t packets = 0;

  if (CRC16((const uint8_t*)text, (uint16_t)strlen(text), trailer) != 0x374B) return 1;
  if (QevaIO_Open(&handle) < 0) return 2;
  if (g_DevType != DEV_TYPE_QEVA3140 || g_DevDiTotal != 8 || g_DevDoTotal != 8) return 3;
  if (DIO_GetValues(handle, (int32_t)g_DevDiTotal, (int32_t)g_DevDoTotal, &inputs, &outputs) != 0)
    return 4;
  QevaIO_SetLogHandler(count_bytes, &routed_bytes);
  if (FWDL_ChgToDownloadMode(handle) != 0 || routed_bytes == 0) return 6;
  QevaIO_SetLogHandler(NULL, NULL);
  if (QevaIO_GetLibraryVersion(&major, NULL, NULL) == NULL || major != QEVA_VERSION_MAJOR) return 7;
  if (FWDL_CheckImage((const uint8_t*)text, strlen(text), &check) != 0 || check.packets != 2)
    return 8;
  if (FWDL_SendImage(handle, (const uint8_t*)text, strlen(text), count_packets, &packets) != 0 ||
      packets != 2)
    return 9;
  if (QevaIO_Close(handle) != 0) return 5;
  printf("C interface ok\n");
  return 0;
}
