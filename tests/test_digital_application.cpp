// The digital family used as an application would: configure an input, count its pulses, read
// and clear the count, and handle an alarm latch, against the simulated board.
#include <array>

#include "support/board_test.hpp"

namespace test {
namespace {

class DigitalApplication : public BoardTest {
 protected:
  void pulse(unsigned channel, int times) {
    for (int i = 0; i < times; ++i) {
      board().digital.set_input(channel, true);
      board().digital.set_input(channel, false);
    }
  }
};

TEST_F(DigitalApplication, CountsPulsesOfAConfiguredInput) {
  open_board("QEVA-3120");
  constexpr std::int32_t kMeter = 6;

  // Counter mode with the digital filter on, and a filter of 5 high / 3 low.
  ASSERT_EQ(SetDIConfig(handle, kMeter, 0x41), 0);
  ASSERT_EQ(DI_SetDiFilterMiniSignalWidth(handle, kMeter, 5, 3), 0);
  std::uint8_t config = 0, mode = 0, last_cnt = 0, filter = 0, invert = 0;
  ASSERT_EQ(GetDIConfig(handle, kMeter, &config), 0);
  ParseDIConfig(config, &mode, &last_cnt, &filter, &invert);
  EXPECT_EQ(mode, 1);
  EXPECT_EQ(filter, 1);
  EXPECT_EQ(invert, 0);

  // Pulses before the counter runs are not counted.
  pulse(kMeter, 2);
  std::uint32_t count = 99;
  ASSERT_EQ(CNT_GetValue(handle, kMeter, &count), 0);
  EXPECT_EQ(count, 0U);

  ASSERT_EQ(CNT_SetStatus(handle, kMeter, 1), 0);
  std::uint8_t counting = 0;
  ASSERT_EQ(CNT_GetStatus(handle, kMeter, &counting), 0);
  EXPECT_EQ(counting, 1);
  pulse(kMeter, 3);
  board().digital.set_input(kMeter, true);  // a level held high is one edge, not many
  board().digital.set_input(kMeter, true);
  ASSERT_EQ(CNT_GetValue(handle, kMeter, &count), 0);
  EXPECT_EQ(count, 4U);

  // The input level shows in the value word's input field.
  std::uint32_t inputs = 0, outputs = 0;
  ASSERT_EQ(DIO_GetValues(handle, 12, 12, &inputs, &outputs), 0);
  EXPECT_EQ(inputs, 1U << kMeter);

  // Other inputs' counters are untouched.
  std::array<std::uint32_t, 12> all{};
  ASSERT_EQ(CNT_GetValueAll(handle, 12, all.data()), 0);
  std::array<std::uint32_t, 12> expected{};
  expected[kMeter] = 4;
  EXPECT_EQ(all, expected);

  // Stopped, the counter keeps its value; cleared, it starts again from 0.
  ASSERT_EQ(CNT_SetStatus(handle, kMeter, 0), 0);
  board().digital.set_input(kMeter, false);
  pulse(kMeter, 5);
  ASSERT_EQ(CNT_GetValue(handle, kMeter, &count), 0);
  EXPECT_EQ(count, 4U);
  ASSERT_EQ(CNT_Clear(handle, kMeter), 0);
  ASSERT_EQ(CNT_GetValue(handle, kMeter, &count), 0);
  EXPECT_EQ(count, 0U);
}

TEST_F(DigitalApplication, ReadsAndClearsAlarmLatches) {
  open_board("QEVA-3140");
  board().digital.raise_alarm(2);
  board().digital.raise_alarm(5);

  std::array<std::uint8_t, 8> latched{};
  ASSERT_EQ(ALM_GetLatchStatusAll(handle, 8, latched.data()), 0);
  EXPECT_EQ(latched, (std::array<std::uint8_t, 8>{0, 0, 1, 0, 0, 1, 0, 0}));

  // Acknowledge exactly the latched ones, as read.
  ASSERT_EQ(ALM_SetLatchClearAll(handle, 8, latched.data()), 0);
  EXPECT_EQ(board().request_count(0x101C), 2U);
  ASSERT_EQ(ALM_GetLatchStatusAll(handle, 8, latched.data()), 0);
  EXPECT_EQ(latched, (std::array<std::uint8_t, 8>{}));
}

TEST_F(DigitalApplication, SavesAndRestoresTheWholeBoardConfiguration) {
  open_board("QEVA-3105");
  const std::array<std::uint8_t, 5> inputs{0x41, 0x42, 0x83, 0x24, 0x00};
  const std::array<std::uint8_t, 4> outputs{0x01, 0x02, 0x03, 0x80};
  ASSERT_EQ(SetDIConfigAll(handle, 5, inputs.data()), 0);
  ASSERT_EQ(SetDOConfigAll(handle, 4, outputs.data()), 0);

  std::array<std::uint8_t, 9> saved{};
  ASSERT_EQ(GetIOConfigs(handle, 9, saved.data()), 0);
  EXPECT_EQ(saved,
            (std::array<std::uint8_t, 9>{0x41, 0x42, 0x83, 0x24, 0x00, 0x01, 0x02, 0x03, 0x80}));

  ASSERT_EQ(SetDOConfig(handle, 3, 0x00), 0);
  ASSERT_EQ(SetIOConfigs(handle, 9, saved.data()), 0);
  std::uint8_t config = 0, mode = 0;
  ASSERT_EQ(GetDOConfig(handle, 3, &config), 0);
  EXPECT_EQ(config, 0x80);
  ParseDOConfig(config, &mode);
  EXPECT_EQ(mode, 0);
}

}  // namespace
}  // namespace test
