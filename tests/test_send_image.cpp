// The download from a caller's buffer: the image check first, then the requests and lines of
// FWDL_SendBinaryData; a progress callback that stops it; a final packet the board refuses.
#include <filesystem>
#include <fstream>
#include <tuple>

#include "support/board_test.hpp"
#include "support/temporary_directory.hpp"

namespace test {
namespace {

Bytes image_of(std::size_t size) {
  Bytes image(size);
  for (std::size_t i = 0; i < size; ++i) image[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return image;
}

struct Sent {
  int status = -7;
  std::string out;
  std::vector<std::tuple<std::uint32_t, Bytes>> requests;
};

class SendImageTest : public BoardTest {
 protected:
  void SetUp() override {
    BoardTest::SetUp();
    open_board("QEVA-3105");
  }

  Sent send(const Bytes& image, QevaDownloadProgress progress = nullptr, void* user = nullptr) {
    Sent run;
    board().clear_requests();
    run.out = captured_stdout(
        [&] { run.status = FWDL_SendImage(handle, image.data(), image.size(), progress, user); });
    for (const auto& request : requests()) run.requests.emplace_back(request.code, request.bytes);
    return run;
  }
  Sent send_file(const Bytes& image) {
    const std::string path = (dir / "image.bin").string();
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(image.data()),
               static_cast<std::streamsize>(image.size()));
    Sent run;
    board().clear_requests();
    run.out = captured_stdout([&] { run.status = FWDL_SendBinaryData(handle, path.c_str()); });
    for (const auto& request : requests()) run.requests.emplace_back(request.code, request.bytes);
    return run;
  }

  TemporaryDirectory dir{"qeva-send-image"};
};

// The file download's lines without its read line, its filesize line naming FWDL_SendImage.
std::string as_sent_from_memory(std::string lines) {
  lines.erase(0, lines.find('\n') + 1);
  const std::string file_name = "FWDL_SendBinaryData()";
  lines.replace(lines.find(file_name), file_name.size(), "FWDL_SendImage()");
  return lines;
}

TEST_F(SendImageTest, SendsWhatTheFileDownloadSends) {
  for (const std::size_t size : {1U, 64U, 130U, 65536U + 3U}) {
    const Bytes image = image_of(size);
    const Sent from_file = send_file(image);
    const Sent from_memory = send(image);
    EXPECT_EQ(from_memory.status, 0) << size;
    EXPECT_EQ(from_memory.requests, from_file.requests) << size;
    EXPECT_EQ(from_memory.out, as_sent_from_memory(from_file.out)) << size;
    EXPECT_TRUE(board().bootloader.image_complete) << size;
    EXPECT_EQ(board().bootloader.image, image) << size;
  }
}

TEST_F(SendImageTest, RefusedImagesAreNotSent) {
  struct Row {
    Bytes image;
    const char* line;
  };
  const Row rows[] = {
      {{},
       "lib: FWDL_SendImage() refused: it is empty; flashing it would leave the board without "
       "firmware\r\n"},
      {Bytes(QEVA_IMAGE_SIZE_LIMIT),
       "lib: FWDL_SendImage() refused: 4194304 bytes; images must stay below 4194304 bytes, "
       "where packet numbers would repeat\r\n"},
  };
  for (const Row& row : rows) {
    const Sent run = send(row.image);
    EXPECT_EQ(run.status, ERR_FWDL_IMAGE_REFUSED);
    EXPECT_EQ(run.out, row.line);
    EXPECT_TRUE(run.requests.empty());
  }
  board().clear_requests();
  EXPECT_EQ(FWDL_SendImage(handle, nullptr, 5, nullptr, nullptr), ERR_INVALID_PARAMETER);
  EXPECT_TRUE(requests().empty());
}

int stop_at_second(std::int32_t done, std::int32_t, int, void* user) {
  static_cast<std::vector<std::int32_t>*>(user)->push_back(done);
  return done == 2 ? 1 : 0;
}

TEST_F(SendImageTest, TheCallbackStopsItAfterTheCurrentPacket) {
  std::vector<std::int32_t> told;
  const Sent run = send(image_of(130), stop_at_second, &told);  // 3 data packets, then the final
  EXPECT_EQ(run.status, ERR_FWDL_STOPPED);
  EXPECT_EQ(told, (std::vector<std::int32_t>{1, 2}));
  EXPECT_EQ(run.requests.size(), 3U + 2U);  // into download mode, two data packets
  EXPECT_TRUE(
      run.out.ends_with("lib: FWDL_SendImage() stopped by the caller after packet 2 of 4\r\n"
                        " ... isDownloadFail=0x1\r\n"))
      << run.out;
  EXPECT_FALSE(board().bootloader.image_complete);
}

int stop_always(std::int32_t, std::int32_t, int, void*) { return 1; }

TEST_F(SendImageTest, AStopCountsOnlyBeforeTheFinalPacket) {
  // One data packet: the first call already asks to stop, the second follows the final packet.
  const Sent stopped = send(image_of(3), stop_always);
  EXPECT_EQ(stopped.status, ERR_FWDL_STOPPED);
  EXPECT_EQ(stopped.requests.size(), 4U);
  int calls = 0;
  const auto count = [](std::int32_t done, std::int32_t total, int, void* user) {
    ++*static_cast<int*>(user);
    return done == total ? 1 : 0;
  };
  EXPECT_EQ(send(image_of(3), count, &calls).status, 0);
  EXPECT_EQ(calls, 2);
}

// The board answers the final packet with result 0 when it did not receive the image whole: the
// file download does not look (as the protocol has it), the buffer download refuses.
TEST_F(SendImageTest, AFinalPacketTheBoardRefusesFailsTheDownload) {
  const Bytes image = image_of(130);
  board().bootloader.reject_packet = 3;  // the final packet
  EXPECT_EQ(send_file(image).status, 0);
  board().bootloader.reject_packet = 3;
  const Sent run = send(image);
  EXPECT_EQ(run.status, ERR_FWDL_TRANSFER);
  EXPECT_TRUE(run.out.ends_with("[DL]check result fail\r\n ... isDownloadFail=0x1\r\n")) << run.out;

  // A final packet whose transfer fails is not examined: the board may be restarting.
  board().bootloader.reject_packet.reset();
  board().fail(0x1033, -5, sim::FailMode::OnCall, 4);
  EXPECT_EQ(send(image).status, 0);
}

}  // namespace
}  // namespace test
