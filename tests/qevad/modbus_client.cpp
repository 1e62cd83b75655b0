// A Modbus TCP client built on libmodbus, for the tests: one request per run, as a script
// would make it, values on standard output separated by blanks.
//
//   qevad_modbus_client HOST PORT read FUNCTION ADDRESS COUNT     (function 1, 2, 3 or 4)
//   qevad_modbus_client HOST PORT write-coils ADDRESS VALUE...    (one value: function 5)
//   qevad_modbus_client HOST PORT write-registers ADDRESS VALUE... (one value: function 6)
//
// Exit 0 on an answer; 3 with "exception N" on standard error for an exception response; 1
// for any other failure.
#include <modbus.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

int fail(modbus_t* ctx) {
  const int error = errno;
  if (error > MODBUS_ENOBASE && error < MODBUS_ENOBASE + 20) {
    std::fprintf(stderr, "exception %d\n", error - MODBUS_ENOBASE);
    modbus_free(ctx);
    return 3;
  }
  std::fprintf(stderr, "failed: %s\n", modbus_strerror(error));
  modbus_free(ctx);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s HOST PORT read|write-coils|write-registers ...\n", argv[0]);
    return 2;
  }
  modbus_t* ctx = modbus_new_tcp(argv[1], std::atoi(argv[2]));
  if (ctx == nullptr || modbus_connect(ctx) != 0) return fail(ctx);
  modbus_set_response_timeout(ctx, 5, 0);
  const std::string op = argv[3];
  std::vector<std::string> args(argv + 4, argv + argc);
  if (op == "read" && args.size() == 3) {
    const int function = std::atoi(args[0].c_str());
    const int address = std::atoi(args[1].c_str());
    const int count = std::atoi(args[2].c_str());
    std::vector<std::uint8_t> bits(static_cast<std::size_t>(count));
    std::vector<std::uint16_t> regs(static_cast<std::size_t>(count));
    int n = -1;
    switch (function) {
      case 1:
        n = modbus_read_bits(ctx, address, count, bits.data());
        break;
      case 2:
        n = modbus_read_input_bits(ctx, address, count, bits.data());
        break;
      case 3:
        n = modbus_read_registers(ctx, address, count, regs.data());
        break;
      case 4:
        n = modbus_read_input_registers(ctx, address, count, regs.data());
        break;
      default:
        return 2;
    }
    if (n != count) return fail(ctx);
    for (int i = 0; i < count; ++i)
      std::printf("%s%u", i ? " " : "", function <= 2 ? unsigned{bits[i]} : unsigned{regs[i]});
    std::printf("\n");
  } else if ((op == "write-coils" || op == "write-registers") && args.size() >= 2) {
    const int address = std::atoi(args[0].c_str());
    const int count = static_cast<int>(args.size() - 1);
    int n = -1;
    if (op == "write-coils") {
      std::vector<std::uint8_t> bits;
      for (std::size_t i = 1; i < args.size(); ++i)
        bits.push_back(static_cast<std::uint8_t>(std::atoi(args[i].c_str())));
      n = count == 1 ? modbus_write_bit(ctx, address, bits[0])
                     : modbus_write_bits(ctx, address, count, bits.data());
    } else {
      std::vector<std::uint16_t> regs;
      for (std::size_t i = 1; i < args.size(); ++i)
        regs.push_back(static_cast<std::uint16_t>(std::strtoul(args[i].c_str(), nullptr, 0)));
      n = count == 1 ? modbus_write_register(ctx, address, regs[0])
                     : modbus_write_registers(ctx, address, count, regs.data());
    }
    if (n != count) return fail(ctx);
  } else {
    return 2;
  }
  modbus_close(ctx);
  modbus_free(ctx);
  return 0;
}
