// The library from several threads at once: requests on one handle while another thread reopens
// the node and identifies a different model. Meant to run clean under ThreadSanitizer.
#include <atomic>
#include <thread>
#include <vector>

#include "support/board_test.hpp"

namespace test {
namespace {

TEST_F(BoardTest, RequestsRaceWithReidentification) {
  constexpr int kRounds = 200;
  open_board("QEVA-3105");
  std::atomic<int> failures{0};

  const std::string out = captured_stdout([&] {
    std::vector<std::thread> threads;
    for (int worker = 0; worker < 2; ++worker) {
      threads.emplace_back([&] {
        for (int round = 0; round < kRounds; ++round) {
          std::uint32_t first = 0, second = 0;
          char name[QEVA_MODULE_NAME_SIZE];
          if (DIO_GetValues(handle, 1, 1, &first, &second) != 0) ++failures;
          if (DO_SetValue(handle, 0, static_cast<std::uint8_t>(round & 1)) != 0) ++failures;
          if (GetModuleName(handle, name) != 0) ++failures;
        }
      });
    }
    threads.emplace_back([&] {
      for (int round = 0; round < kRounds; ++round) {
        board().set_model_name(round % 2 == 0 ? "QEVA-3120" : "QEVA-3105");
        const int other = QevaIO_Open(nullptr);
        if (other < 0) ++failures;
        QevaIO_Close(other);
      }
    });
    for (auto& thread : threads) thread.join();
  });

  EXPECT_EQ(failures.load(), 0);
  // The last identification (round 199: QEVA-3105) holds for every handle.
  EXPECT_EQ(g_DevType, 0x3105U);
  EXPECT_EQ(g_DevDiTotal, 5U);
  EXPECT_NE(out.find("lib: The device is QEVA-3120.\r\n"), std::string::npos);
}

}  // namespace
}  // namespace test
