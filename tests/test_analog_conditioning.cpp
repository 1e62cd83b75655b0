// Auto filter, its scan, the integration mode and burnout detection.
#include <sys/ioctl.h>

#include <climits>
#include <functional>
#include <memory>
#include <vector>

#include "support/board_test.hpp"
#include "support/driver_failure.hpp"

namespace test {
namespace {

// ---- auto filter word ----------------------------------------------------------------------

struct FilterSet {
  const char* name;
  std::uint8_t enabled;
  int rate;
  // The enable byte shifted left by four, with the rate held to 1..9 in the low four bits: enable
  // 1 and rate 12 give 0x10 | 9 = 0x0019.
  std::uint16_t word;
};

class AutoFilterSetTest : public BoardTest, public ::testing::WithParamInterface<FilterSet> {};

TEST_P(AutoFilterSetTest, PacksEnableByteAndClampedRate) {
  const FilterSet& row = GetParam();
  open_board("unidentified");
  EXPECT_EQ(AI_SetAutoFilterEnabled(handle, row.enabled, row.rate), 0);
  // only_request() copies the log without clearing it, so it can be asked twice about the same
  // request.
  EXPECT_EQ(only_request().code, 0x101EU);
  EXPECT_EQ(only_request().bytes, record(row.word));
}

// The INT_MIN and INT_MAX rows show that the clamp works on the full int. Cut to four bits first,
// INT_MIN would become 0 and INT_MAX 15, and a clamp by arithmetic could overflow. Enable 255
// fills bits 4 to 11: 0xFF0 | 9 = 0x0FF9.
INSTANTIATE_TEST_SUITE_P(Words, AutoFilterSetTest,
                         ::testing::Values(FilterSet{"InRange", 1, 5, 0x0015},
                                           FilterSet{"AboveNineTakesNine", 1, 12, 0x0019},
                                           FilterSet{"ZeroTakesOne", 1, 0, 0x0011},
                                           FilterSet{"NegativeTakesOne", 1, -5, 0x0011},
                                           FilterSet{"LowestRate", 0, 1, 0x0001},
                                           FilterSet{"HighestRate", 0, 9, 0x0009},
                                           FilterSet{"FullEnableByte", 255, 9, 0x0FF9},
                                           FilterSet{"MostNegativeRate", 2, INT_MIN, 0x0021},
                                           FilterSet{"LargestRate", 2, INT_MAX, 0x0029}),
                         RowName{});

TEST_F(BoardTest, AutoFilterWordReadsBackIgnoringTheTopBits) {
  open_board();
  // These words share the low twelve bits 0x123, which split into enable 0x12 (bits 4 to 11) and
  // rate 3 (bits 0 to 3). Only bits 12 to 15 differ, and they must not reach either output.
  for (const std::uint16_t word :
       {std::uint16_t{0x0123}, std::uint16_t{0xF123}, std::uint16_t{0x8123}}) {
    board().answer(0x101D, writes(record(word)));
    std::uint8_t enabled = 0;
    int rate = 0;
    ASSERT_EQ(AI_GetAutoFilterEnabled(handle, &enabled, &rate), 0);
    EXPECT_EQ(enabled, 0x12) << std::hex << word;
    EXPECT_EQ(rate, 3) << std::hex << word;
  }
}

TEST_F(BoardTest, AutoFilterSettingRoundTripsThroughTheBoard) {
  open_board("QEVA-3105");
  // Rate 15 is clamped before it is sent, so the word is 0xA79 and the read below gives 9, not the
  // 15 asked for.
  ASSERT_EQ(AI_SetAutoFilterEnabled(handle, 0xA7, 15), 0);
  std::uint8_t enabled = 0;
  int rate = 0;
  ASSERT_EQ(AI_GetAutoFilterEnabled(handle, &enabled, &rate), 0);
  EXPECT_EQ(enabled, 0xA7);
  EXPECT_EQ(rate, 9);
}

TEST_F(BoardTest, ConditioningGettersRefuseNullOutputsWithoutRequest) {
  open_board();
  std::uint8_t byte = 0;
  int number = 0;
  const std::string out = captured_stdout([&] {
    // The getter with two outputs is tried with each pointer null in turn, so a check of only one
    // of them would fail here.
    EXPECT_EQ(AI_GetAutoFilterEnabled(handle, nullptr, &number), ERR_INVALID_PARAMETER);
    EXPECT_EQ(AI_GetAutoFilterEnabled(handle, &byte, nullptr), ERR_INVALID_PARAMETER);
    EXPECT_EQ(AI_GetAutoFilterProgress(handle, nullptr), ERR_INVALID_PARAMETER);
    EXPECT_EQ(AI_GetAutoFilterSampleRate(handle, nullptr), ERR_INVALID_PARAMETER);
    EXPECT_EQ(AI_GetBurnoutDetect(handle, nullptr), ERR_INVALID_PARAMETER);
    EXPECT_EQ(AI_GetBurnoutValue(handle, nullptr), ERR_INVALID_PARAMETER);
    EXPECT_EQ(AI_GetIntegrationMode(handle, nullptr), ERR_INVALID_PARAMETER);
    EXPECT_EQ(AI_ScanAutoFilterRate(handle, nullptr), ERR_INVALID_PARAMETER);
  });
  // A refused argument is silent, unlike a failed driver request, which prints a line.
  EXPECT_EQ(out, "");
  EXPECT_TRUE(requests().empty());
}

// ---- failure lines of the single-request operations ----------------------------------------

template <typename T>
std::function<int(int)> getter(int (*get)(int, T*)) {
  // Adapts a getter with one output to a row's call. The 42 put in beforehand must survive the
  // failed request. The function pointer is captured by value because the returned callable
  // outlives this function's parameters.
  return [get](int h) {
    T value = 42;
    const int r = get(h, &value);
    EXPECT_EQ(value, 42);
    return r;
  };
}

// The rows use the default model of DriverFailure. The expected lines show the result as unsigned
// 32-bit hexadecimal, so -1 appears as 0xffffffff. The setters get arguments that pass the
// library's own checks, since a refused argument would issue no request and print no line.
INSTANTIATE_TEST_SUITE_P(
    Conditioning, DriverFailureTest,
    ::testing::Values(
        DriverFailure{"GetAutoFilterEnabled", 0x101D,
                      [](int h) {
                        // Written out by hand because getter() fits only functions with a single
                        // output pointer; both outputs have to stay untouched here.
                        std::uint8_t enabled = 42;
                        int rate = 42;
                        const int r = AI_GetAutoFilterEnabled(h, &enabled, &rate);
                        EXPECT_EQ(enabled, 42);
                        EXPECT_EQ(rate, 42);
                        return r;
                      },
                      "lib: AI_GetAutoFilterEnabled failed!!! ret=0xffffffff\r\n"},
        DriverFailure{"SetAutoFilterEnabled", 0x101E,
                      [](int h) { return AI_SetAutoFilterEnabled(h, 1, 5); },
                      "lib: AI_SetAutoFilterEnabled failed!!! ret=0xffffffff\r\n"},
        DriverFailure{"GetAutoFilterProgress", 0x101F, getter(AI_GetAutoFilterProgress),
                      "lib: AI_GetAutoFilterProgress failed!!! ret=0xffffffff\r\n"},
        DriverFailure{"GetAutoFilterSampleRate", 0x1020, getter(AI_GetAutoFilterSampleRate),
                      "lib: AI_GetAutoFilterSampleRate failed!!! ret=0xffffffff\r\n"},
        DriverFailure{"SetAutoFilter", 0x1021, [](int h) { return AI_SetAutoFilter(h); },
                      "lib: AI_SetAutoFilter failed!!! ret=0xffffffff\r\n"},
        DriverFailure{"GetBurnoutDetect", 0x1022, getter(AI_GetBurnoutDetect),
                      "lib: AI_GetBurnoutDetect failed!!! ret=0xffffffff\r\n"},
        DriverFailure{"SetBurnoutDetect", 0x1023, [](int h) { return AI_SetBurnoutDetect(h, 1); },
                      "lib: AI_SetBurnoutDetect failed!!! ret=0xffffffff\r\n"},
        DriverFailure{"GetBurnoutValue", 0x1024, getter(AI_GetBurnoutValue),
                      "lib: AI_GetBurnoutValue failed!!! ret=0xffffffff\r\n"},
        DriverFailure{"SetBurnoutValue", 0x1025, [](int h) { return AI_SetBurnoutValue(h, 7); },
                      "lib: AI_SetBurnoutValue failed!!! ret=0xffffffff\r\n"}),
    RowName{});

TEST_F(BoardTest, StartAutoFilterCarriesNoRecord) {
  open_board();
  ASSERT_EQ(AI_SetAutoFilter(handle), 0);
  EXPECT_EQ(only_request().code, 0x1021U);
  // The start command has no data, so the driver is handed a null address instead of a pointer to
  // some record.
  EXPECT_TRUE(only_request().null_address);
}

// ---- burnout -------------------------------------------------------------------------------

TEST_F(BoardTest, BurnoutDetectTakesOnlyZeroOrOne) {
  open_board("QEVA-3105");
  for (const std::uint8_t refused : {std::uint8_t{2}, std::uint8_t{0x80}, std::uint8_t{0xFF}})
    EXPECT_EQ(AI_SetBurnoutDetect(handle, refused), ERR_INVALID_PARAMETER) << int{refused};
  // Checked here because the loop below clears the log: the three refusals must have happened
  // before any request was issued.
  EXPECT_TRUE(requests().empty());
  for (const std::uint8_t detect : {std::uint8_t{1}, std::uint8_t{0}}) {
    // Leaves only the setter's request for only_request(); the getter issues its own request after
    // that check.
    board().clear_requests();
    ASSERT_EQ(AI_SetBurnoutDetect(handle, detect), 0);
    EXPECT_EQ(only_request().bytes, Bytes{detect});
    // 0xEE is neither accepted value, so a getter that returned 0 without writing its output would
    // be noticed.
    std::uint8_t read = 0xEE;
    ASSERT_EQ(AI_GetBurnoutDetect(handle, &read), 0);
    EXPECT_EQ(read, detect);
  }
}

TEST_F(BoardTest, BurnoutValuePassesEveryByte) {
  open_board("QEVA-3105");
  for (const std::uint8_t value :
       {std::uint8_t{0}, std::uint8_t{2}, std::uint8_t{0x80}, std::uint8_t{0xFF}}) {
    board().clear_requests();
    ASSERT_EQ(AI_SetBurnoutValue(handle, value), 0);
    EXPECT_EQ(only_request().bytes, Bytes{value});
    // The complement differs from the value in each bit, so an output left unwritten cannot pass
    // by chance.
    std::uint8_t read = static_cast<std::uint8_t>(~value);
    ASSERT_EQ(AI_GetBurnoutValue(handle, &read), 0);
    EXPECT_EQ(read, value);
  }
}

// ---- integration mode ----------------------------------------------------------------------

struct ModeWrite {
  const char* name;
  std::uint8_t config;  // configuration byte as the board holds it
  std::uint8_t mode;    // i_mode
  std::uint8_t sent;    // byte 0 of the write record
};

// The byte sent is (config & ~0xA0) | (mode & 0xA0). For config 0x41 and mode 0xFF that is 0x41 |
// 0xA0 = 0xE1: bits 7 and 5 come from the caller, the other six from the board.
class IntegrationModeTest : public BoardTest, public ::testing::WithParamInterface<ModeWrite> {};

TEST_P(IntegrationModeTest, ReadsModifiesAndWritesOnlyBitsSevenAndFive) {
  const ModeWrite& row = GetParam();
  open_board("QEVA-3105");
  // 0x99, 0x98 and 0x97 differ from the constants 6, 0, 1 and 1, so a write that echoed the bytes
  // it had read would be caught.
  board().module.config = {row.config, 0x99, 0x98, 0x97};
  const std::string out =
      captured_stdout([&] { EXPECT_EQ(AI_SetIntegrationMode(handle, row.mode), 0); });
  EXPECT_EQ(out, "");
  const auto log = requests();
  // Must stop the test on a mismatch, because the lines below index the first two entries. The
  // order matters too: the read has to come before the write that is built from it.
  ASSERT_EQ(log.size(), 2U);
  EXPECT_EQ(log[0].code, 0x1003U);
  EXPECT_EQ(log[1].code, 0x1007U);
  // The constants, not the other bytes read, follow the configuration byte.
  EXPECT_EQ(log[1].bytes, (Bytes{row.sent, 6, 0, 1, 1}));
  EXPECT_EQ(board().module.config[0], row.sent);

  std::uint8_t mode = 0x5A;
  ASSERT_EQ(AI_GetIntegrationMode(handle, &mode), 0);
  // The getter hands back the two mode bits in place, not shifted down, so the possible results
  // are 0x00, 0x20, 0x80 and 0xA0.
  EXPECT_EQ(mode, row.sent & 0xA0);
}

// BitSevenOnly starts from 0x5F, which has neither mode bit, and adds 0x80 to reach 0xDF. In
// OtherModeBitsIgnored the mode 0x5F also has neither bit, so both are cleared from 0xFF and 0x5F
// is left. Unchanged shows that the write goes out even when the byte stays the same.
INSTANTIATE_TEST_SUITE_P(Writes, IntegrationModeTest,
                         ::testing::Values(ModeWrite{"AllModeBitsOnKeepOthers", 0x41, 0xFF, 0xE1},
                                           ModeWrite{"ModeBitsOffKeepOthers", 0xA5, 0x00, 0x05},
                                           ModeWrite{"BitFiveOnly", 0x00, 0x20, 0x20},
                                           ModeWrite{"BitSevenOnly", 0x5F, 0x80, 0xDF},
                                           ModeWrite{"OtherModeBitsIgnored", 0xFF, 0x5F, 0x5F},
                                           ModeWrite{"Unchanged", 0xA0, 0xA0, 0xA0}),
                         RowName{});

TEST_F(BoardTest, GetIntegrationModeKeepsOnlyBitsSevenAndFive) {
  open_board();
  for (const auto& [config, mode] : {std::pair<std::uint8_t, std::uint8_t>{0xE1, 0xA0},
                                     {0x5F, 0x00},
                                     {0x25, 0x20},
                                     {0xFF, 0xA0}}) {
    // The configuration is placed in the board directly, so the getter is checked without relying
    // on the setter. For example 0x25 & 0xA0 = 0x20.
    board().module.config[0] = config;
    // 0x5A has bits outside the 0xA0 mask, so it cannot be mistaken for a real result.
    std::uint8_t read = 0x5A;
    ASSERT_EQ(AI_GetIntegrationMode(handle, &read), 0);
    EXPECT_EQ(read, mode) << "configuration byte " << int{config};
  }
}

TEST_F(BoardTest, FailedConfigurationReadStopsTheIntegrationMode) {
  open_board("QEVA-3105");
  // One armed failure serves both calls, since the setter and the getter both begin with this
  // configuration read. That is why the same line is expected twice.
  board().fail(0x1003, 0x33);
  std::uint8_t mode = 0x5A;
  const std::string out = captured_stdout([&] {
    EXPECT_EQ(AI_SetIntegrationMode(handle, 0xA0), 0x33);
    EXPECT_EQ(AI_GetIntegrationMode(handle, &mode), 0x33);
  });
  EXPECT_EQ(out,
            "lib: GetModuleConfig() failed! ret=0x33 \r\n"
            "lib: GetModuleConfig() failed! ret=0x33 \r\n");
  EXPECT_EQ(mode, 0x5A);
  // Without the byte from the board there is nothing to merge the mode bits into, so a failed read
  // must prevent the write.
  EXPECT_EQ(board().request_count(0x1007), 0U);
}

TEST_F(BoardTest, FailedConfigurationWriteShowsTheByteAsSent) {
  open_board("QEVA-3105");
  board().module.config[0] = 0x41;
  board().fail(0x1007, -1);
  const std::string out =
      captured_stdout([&] { EXPECT_EQ(AI_SetIntegrationMode(handle, 0xFF), -1); });
  // The line shows the merged byte, 0x41 | 0xA0 = 0xe1, and not the caller's argument 0xFF.
  EXPECT_EQ(out, "lib: AI_SetIntegrationMode(i_mode=0xe1) failed! ret=0xffffffff \r\n");
}

TEST_F(BoardTest, SimulatedBoardRefusesAWriteWithoutItsConstants) {
  open_board("QEVA-3105");
  board().module.config = {0x41, 1, 2, 3};
  // Goes past the library and talks to the simulated board directly. Bytes 1 to 4 have to be 6, 0,
  // 1 and 1; the first record differs from that in its last byte only, so the check must cover the
  // whole tail.
  for (Bytes write : {Bytes{0xE1, 6, 0, 1, 0}, Bytes{0xE1, 1, 2, 3, 4}, Bytes{0xE1, 0, 0, 0, 0}}) {
    EXPECT_EQ(::ioctl(handle, 0x1007UL, write.data()), -1);
    // Byte 0 was 0xE1 in each refused record, so a board that stored it before checking the rest
    // would show here.
    EXPECT_EQ(board().module.config[0], 0x41);
  }
  Bytes good{0xE1, 6, 0, 1, 1};
  EXPECT_EQ(::ioctl(handle, 0x1007UL, good.data()), 0);
  // An accepted write replaces byte 0 only; the constants are not stored over bytes 1 to 3.
  EXPECT_EQ(board().module.config, (std::array<std::uint8_t, 4>{0xE1, 1, 2, 3}));
}

// ---- the scan ------------------------------------------------------------------------------

// Answers each progress poll with the next value in turn (the last one repeats).
sim::Answer progress_in_turn(std::vector<std::int32_t> values) {
  // The position is held through a shared pointer because the lambda's own captures are const, and
  // so that copies of the answer advance together. The list must hold at least one value, since
  // the index is capped at size() - 1. With {40, 100} the polls give 40, 100, 100 and so on.
  auto next = std::make_shared<std::size_t>(0);
  return [values = std::move(values), next](sim::Board&, std::span<std::uint8_t> record) {
    const std::size_t index = std::min(*next, values.size() - 1);
    ++*next;
    sim::set_field<std::int32_t>(record, 0, values[index]);
    return 0;
  };
}

struct Scan {
  const char* name;
  std::vector<std::int32_t> progress;
  // Arms failures on the board after the answers are in place; null when the run should succeed.
  std::function<void(sim::Board&)> faults;
  int result;
  std::string out;
  // Waits happen between polls, so a successful run has one fewer than its polls: {0, 40, 100}
  // takes three polls and two sleeps.
  unsigned sleeps;
  // What the caller's variable holds afterwards: the board's 77 on success, 0 on failure.
  int sample_rate;
};

class ScanTest : public BoardTest, public ::testing::WithParamInterface<Scan> {};

void PrintTo(const Scan& row, std::ostream* os) { *os << row.name; }

// A scan starts the filter, then polls and prints the progress until it is at least 100, sleeping
// between polls, and finally reads the sample rate. Each row fixes the result, the exact text, the
// sleeps and the output.
TEST_P(ScanTest, PollsOnceASecondUntilComplete) {
  const Scan& row = GetParam();
  open_board("QEVA-3105");
  board().answer(0x101F, progress_in_turn(row.progress));
  board().answer(0x1020, writes(record(std::int32_t{77})));
  if (row.faults) row.faults(board());
  // 1234 is neither 77 nor 0, so the failing rows prove that the scan itself zeroes the output.
  int sample_rate = 1234;
  int result = 0;
  const std::string out =
      captured_stdout([&] { result = AI_ScanAutoFilterRate(handle, &sample_rate); });
  EXPECT_EQ(result, row.result);
  EXPECT_EQ(out, row.out);
  EXPECT_EQ(board().sleep_calls(), row.sleeps);
  EXPECT_EQ(board().slept_seconds(), row.sleeps);  // one second each
  EXPECT_EQ(sample_rate, row.sample_rate);
}

const auto kFailStart = [](sim::Board& b) { b.fail(0x1021, -1); };
const auto kFailFirstPoll = [](sim::Board& b) { b.fail(0x101F, -1); };
// Lets the first poll succeed and refuses the second. The code 0x19 instead of -1 shows that the
// driver's own result is passed on.
const auto kFailSecondPoll = [](sim::Board& b) { b.fail(0x101F, 0x19, sim::FailMode::OnCall, 2); };
const auto kFailSampleRate = [](sim::Board& b) { b.fail(0x1020, -1); };

// The loop prints the percentage before it acts on a failed poll: FirstPollFails still shows
// "Percent = 0", and LaterPollFailsKeepsPreviousValue shows 40 a second time. Negative progress
// counts as unfinished, and a value above 100 as complete. The scan's own "fail" texts end without
// a newline, after the line from the operation that failed.
INSTANTIATE_TEST_SUITE_P(
    Runs, ScanTest,
    ::testing::Values(
        Scan{"ThreePolls",
             {0, 40, 100},
             nullptr,
             0,
             "Percent = 0\nPercent = 40\nPercent = 100\n",
             2,
             77},
        Scan{"FirstPollAboveComplete", {150}, nullptr, 0, "Percent = 150\n", 0, 77},
        Scan{"NegativeProgressKeepsPolling",
             {-5, -2147483647 - 1, 99, 100},
             nullptr,
             0,
             "Percent = -5\nPercent = -2147483648\nPercent = 99\nPercent = 100\n",
             3,
             77},
        Scan{"StartFails",
             {100},
             kFailStart,
             -1,
             "lib: AI_SetAutoFilter failed!!! ret=0xffffffff\r\nAI_SetAutoFilter fail",
             0,
             0},
        Scan{"FirstPollFails",
             {100},
             kFailFirstPoll,
             -1,
             "lib: AI_GetAutoFilterProgress failed!!! ret=0xffffffff\r\nPercent = 0\n"
             "AI_GetAutoFilterProgress fail",
             0,
             0},
        Scan{"LaterPollFailsKeepsPreviousValue",
             {40, 100},
             kFailSecondPoll,
             0x19,
             "Percent = 40\nlib: AI_GetAutoFilterProgress failed!!! ret=0x19\r\nPercent = 40\n"
             "AI_GetAutoFilterProgress fail",
             1,
             0},
        Scan{"SampleRateFails",
             {100},
             kFailSampleRate,
             -1,
             "Percent = 100\nlib: AI_GetAutoFilterSampleRate failed!!! ret=0xffffffff\r\n"
             "AI_GetAutoFilterSampleRate fail",
             0,
             0}),
    RowName{});

TEST_F(BoardTest, ScanRequestsInOrder) {
  open_board("QEVA-3105");
  // 10 keeps the loop going and 100 ends it, which makes two polls and four requests in total.
  board().answer(0x101F, progress_in_turn({10, 100}));
  board().answer(0x1020, writes(record(std::int32_t{5})));
  int sample_rate = 0;
  int result = -1;
  captured_stdout([&] { result = AI_ScanAutoFilterRate(handle, &sample_rate); });
  EXPECT_EQ(result, 0);
  EXPECT_EQ(sample_rate, 5);
  const auto log = requests();
  ASSERT_EQ(log.size(), 4U);
  EXPECT_EQ(log[0].code, 0x1021U);
  EXPECT_TRUE(log[0].null_address);
  EXPECT_EQ(log[1].code, 0x101FU);
  EXPECT_EQ(log[2].code, 0x101FU);
  EXPECT_EQ(log[3].code, 0x1020U);
}

TEST_F(BoardTest, ScanOnTheSimulatedBoardYieldsItsSampleRate) {
  open_board("QEVA-3105");
  // Each poll adds 30 and the board caps the progress at 100: 30, 60, 90, then 100 instead of 120.
  // Four polls need three sleeps.
  board().analog.progress_step = 30;
  board().analog.scan_sample_rate = 480;
  int sample_rate = 0;
  int result = -1;
  const std::string out =
      captured_stdout([&] { result = AI_ScanAutoFilterRate(handle, &sample_rate); });
  EXPECT_EQ(result, 0);
  EXPECT_EQ(out, "Percent = 30\nPercent = 60\nPercent = 90\nPercent = 100\n");
  EXPECT_EQ(sample_rate, 480);
  EXPECT_EQ(board().sleep_calls(), 3U);

  // Step by step: the board refuses the sample rate while a scan runs.
  ASSERT_EQ(AI_SetAutoFilter(handle), 0);
  int progress = 0;
  ASSERT_EQ(AI_GetAutoFilterProgress(handle, &progress), 0);
  // Starting again sets the progress back, so the first poll reports 30 and not the 100 left from
  // the finished scan.
  EXPECT_EQ(progress, 30);
  captured_stdout([&] { result = AI_GetAutoFilterSampleRate(handle, &sample_rate); });
  EXPECT_EQ(result, -1);
  // Called on its own, the getter leaves the output as it was on failure; it is the scan that
  // zeroes it first.
  EXPECT_EQ(sample_rate, 480);
}

}  // namespace
}  // namespace test
