// The download with progress: the same requests and lines as FWDL_SendBinaryData, and the
// callback told of each accepted data packet and of the final packet's driver result.
#include <filesystem>
#include <fstream>
#include <tuple>
#include <vector>

#include "support/board_test.hpp"
#include "support/temporary_directory.hpp"

namespace test {
namespace {

namespace fs = std::filesystem;

// Compares a download that reports progress with the plain one, using image files written to a
// temporary directory. Each run captures the status, printed lines, logged requests and callback
// calls in a Run. The tests match the two runs against each other, then check which calls arrive
// when a packet is rejected, the final packet fails, or the download never starts.
struct Call {
  std::int32_t done;
  std::int32_t total;
  int final_result;
  bool operator==(const Call&) const = default;
};
void PrintTo(const Call& call, std::ostream* out) {
  *out << "{" << call.done << "/" << call.total << ", " << call.final_result << "}";
}

// The user pointer must be a std::vector<Call>, as with_progress passes; the cast cannot check it.
void record_call(std::int32_t done, std::int32_t total, int final_result, void* user) {
  static_cast<std::vector<Call>*>(user)->push_back({done, total, final_result});
}

class DownloadProgressTest : public BoardTest {
 protected:
  void SetUp() override {
    BoardTest::SetUp();
    open_board();
  }

  std::string image_of(std::size_t size) {
    const fs::path path = dir / ("image" + std::to_string(size));
    std::ofstream file(path, std::ios::binary);
    // Bytes step by 7 modulo 256, so neighbouring packets differ in content. The stream closes on
    // return, before a caller can send the file.
    for (std::size_t i = 0; i < size; ++i) file.put(static_cast<char>(i * 7));
    return path.string();
  }

  struct Run {
    int status;
    std::string out;
    std::vector<sim::LoggedRequest> requests;
    std::vector<Call> calls;
  };
  Run with_progress(const std::string& path) {
    // The status starts at -7, a value no test expects, so a run that never stored its result
    // would show.
    Run run{-7, {}, {}, {}};
    board().clear_requests();
    run.out = captured_stdout([&] {
      run.status = FWDL_SendBinaryDataWithProgress(handle, path.c_str(), record_call, &run.calls);
    });
    run.requests = requests();
    return run;
  }
  Run without_progress(const std::string& path) {
    Run run{-7, {}, {}, {}};
    board().clear_requests();
    run.out = captured_stdout([&] { run.status = FWDL_SendBinaryData(handle, path.c_str()); });
    run.requests = requests();
    return run;
  }

  TemporaryDirectory dir{"qeva-progress"};
};

// Reduces each logged request to its code and bytes, the parts on which two runs are compared.
std::vector<std::tuple<std::uint32_t, Bytes>> requests_of(
    const std::vector<sim::LoggedRequest>& log) {
  std::vector<std::tuple<std::uint32_t, Bytes>> out;
  for (const auto& request : log) out.emplace_back(request.code, request.bytes);
  return out;
}

// Sizes around the packet size: an empty image, one short packet, a multiple of 64 (which ends
// with an empty data packet) and several packets.
TEST_F(DownloadProgressTest, SameRequestsAndLinesAndEveryPacketCounted) {
  for (const std::size_t size : {0U, 3U, 64U, 130U}) {
    const std::string path = image_of(size);
    const Run plain = without_progress(path);
    const Run counted = with_progress(path);
    EXPECT_EQ(counted.status, 0) << size;
    EXPECT_EQ(counted.status, plain.status) << size;
    EXPECT_EQ(counted.out, plain.out) << size;
    EXPECT_EQ(requests_of(counted.requests), requests_of(plain.requests)) << size;

    // Integer division gives 2 calls for sizes 0 and 3, 3 for size 64 and 4 for size 130.
    const auto total = static_cast<std::int32_t>(size / 64 + 2);  // data packets + final packet
    std::vector<Call> expected;
    for (std::int32_t done = 1; done <= total; ++done) expected.push_back({done, total, 0});
    EXPECT_EQ(counted.calls, expected) << size;
  }
}

TEST_F(DownloadProgressTest, RejectedPacketEndsTheCallsBeforeIt) {
  board().bootloader.reject_packet = 1;  // the second data packet of three
  const std::string path = image_of(130);
  const Run plain = without_progress(path);
  // Set anew so that both runs meet the same rejection.
  board().bootloader.reject_packet = 1;
  const Run counted = with_progress(path);
  EXPECT_EQ(counted.status, ERR_FWDL_TRANSFER);
  EXPECT_EQ(counted.out, plain.out);
  // The rejected packet gets no call of its own: only the first packet, 1 of 4, is reported.
  EXPECT_EQ(counted.calls, (std::vector<Call>{{1, 4, 0}}));
}

TEST_F(DownloadProgressTest, LastCallCarriesTheFinalPacketsDriverResult) {
  // The final packet is the fourth packet request of a 130-byte image.
  board().fail(0x1033, -5, sim::FailMode::OnCall, 4);
  const Run run = with_progress(image_of(130));
  EXPECT_EQ(run.status, 0);  // its outcome is not examined
  // The -5 reaches the caller through the last call alone, since the status stays 0.
  EXPECT_EQ(run.calls, (std::vector<Call>{{1, 4, 0}, {2, 4, 0}, {3, 4, 0}, {4, 4, -5}}));
}

TEST_F(DownloadProgressTest, NoCallBeforeTheBoardIsInDownloadMode) {
  board().fail(0x1030, -1);
  const Run run = with_progress(image_of(3));
  EXPECT_EQ(run.status, ERR_FWDL_ENTER_DOWNLOAD);
  EXPECT_TRUE(run.calls.empty());
  const Run missing = with_progress((dir / "absent").string());
  // A file that cannot be opened also ends the download before the first call.
  EXPECT_EQ(missing.status, ERR_FWDL_FILE_OPEN);
  EXPECT_TRUE(missing.calls.empty());
}

}  // namespace
}  // namespace test
