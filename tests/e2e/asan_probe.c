/* A program built with AddressSanitizer that reads the board's model name: what kovrane-sim
   must be able to start under the simulator. It prints the name, then its LD_PRELOAD. */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

int main(void) {
  char name[32] = {0};
  const int fd = open("/dev/kovrane", O_RDWR);
  if (fd < 0 || ioctl(fd, 0x1001UL, name) != 0) {
    perror("/dev/kovrane");
    return 1;
  }
  close(fd);
  const char* preload = getenv("LD_PRELOAD");
  printf("%s\n%s\n", name, preload != NULL ? preload : "");
  return 0;
}
