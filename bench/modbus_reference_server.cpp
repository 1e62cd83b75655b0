// The reference for qevad's benchmark: libmodbus serving a static mapping, on the pattern of
// libmodbus's bandwidth-server-many-up example (one select loop, any number of clients).
// Binds 127.0.0.1 on a free port and prints "reference listening on 127.0.0.1:PORT".
// SIGTERM ends it.
#include <modbus.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdio>

namespace {
volatile std::sig_atomic_t stopping = 0;
}

int main() {
  std::signal(SIGTERM, [](int) { stopping = 1; });
  modbus_t* ctx = modbus_new_tcp("127.0.0.1", 0);
  modbus_mapping_t* mapping = modbus_mapping_new(2000, 2000, 1000, 1000);
  if (ctx == nullptr || mapping == nullptr) return 1;
  const int server = modbus_tcp_listen(ctx, 64);
  if (server < 0) return 1;
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  getsockname(server, reinterpret_cast<sockaddr*>(&bound), &length);
  std::printf("reference listening on 127.0.0.1:%u\n", ntohs(bound.sin_port));
  std::fflush(stdout);

  fd_set all;
  FD_ZERO(&all);
  FD_SET(server, &all);
  int highest = server;
  std::uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
  while (stopping == 0) {
    fd_set ready = all;
    timeval tick{0, 200000};
    if (select(highest + 1, &ready, nullptr, nullptr, &tick) < 0) continue;
    for (int fd = 0; fd <= highest; ++fd) {
      if (!FD_ISSET(fd, &ready)) continue;
      if (fd == server) {
        const int client = accept(server, nullptr, nullptr);
        if (client >= 0) {
          FD_SET(client, &all);
          if (client > highest) highest = client;
        }
        continue;
      }
      modbus_set_socket(ctx, fd);
      const int n = modbus_receive(ctx, query);
      if (n > 0) {
        modbus_reply(ctx, query, n, mapping);
      } else if (n == -1) {
        close(fd);
        FD_CLR(fd, &all);
      }
    }
  }
  modbus_mapping_free(mapping);
  modbus_free(ctx);
  return 0;
}
