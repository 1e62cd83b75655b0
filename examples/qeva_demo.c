/* Opens the board, shows what was identified, reads the digital values and sets an output. */
#include <stdio.h>

#include "qevaapi.h"

int main(void) {
  char version[QEVA_FIRMWARE_VERSION_SIZE];
  uint32_t inputs = 0;
  uint32_t outputs = 0;
  int status;
  /* The handle is taken from the return value, so no place to store it is passed; a negative value
     means failure. */
  int handle = QevaIO_Open(NULL);

  if (handle < 0) {
    fprintf(stderr, "qeva_demo: cannot open the board\n");
    return 1;
  }
  printf("type code 0x%04X: %u digital inputs, %u digital outputs, %u analog inputs\n",
         (unsigned)g_DevType, (unsigned)g_DevDiTotal, (unsigned)g_DevDoTotal,
         (unsigned)g_DevAiTotal);
  if (GetFirmwareVer(handle, version) != 0) version[0] = '\0';

  status = DIO_GetValues(handle, 1, 1, &inputs, &outputs);
  if (status != 0) {
    fprintf(stderr, "qeva_demo: DIO_GetValues failed: 0x%x\n", (unsigned)status);
    /* From here on the board is open, so each early return closes it first. */
    QevaIO_Close(handle);
    return 1;
  }
  printf("inputs 0x%02X, outputs 0x%02X\n", (unsigned)inputs, (unsigned)outputs);

  status = DO_SetValue(handle, 0, 1);
  /* Reads back only after a successful write, so `status` keeps the first error and the message
     below covers either call. */
  if (status == 0) status = DIO_GetValues(handle, 1, 1, &inputs, &outputs);
  if (status != 0) {
    fprintf(stderr, "qeva_demo: setting output 0 failed: 0x%x\n", (unsigned)status);
    QevaIO_Close(handle);
    return 1;
  }
  /* Shows the value read back from the board, not the one written. */
  printf("output 0 set: outputs 0x%02X\n", (unsigned)outputs);
  QevaIO_Close(handle);
  return 0;
}
