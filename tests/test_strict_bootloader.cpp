// The simulated bootloader takes a data packet only when it carries the next number, and the
// final packet only when the bytes received match its image CRC: an interleaved, repeated or
// truncated stream never completes an image, in one process or across processes.
#include <sys/wait.h>
#include <unistd.h>

#include "packet_reference.hpp"
#include "state_file.hpp"
#include "support/board_test.hpp"
#include "support/temporary_directory.hpp"

namespace test {
namespace {

Bytes image_of(std::size_t size, std::uint8_t seed) {
  Bytes image(size);
  for (std::size_t i = 0; i < size; ++i) image[i] = static_cast<std::uint8_t>(i * seed + 1);
  return image;
}

// A packet of one of two images of 130 bytes (3 data packets): 'a' or 'b', then the data packet
// number or 'f' for the final packet.
struct Packet {
  char image;
  int number;  // -1: the final packet
};
constexpr int kFinal = -1;

struct StreamCase {
  const char* name;
  std::vector<Packet> packets;
  std::vector<int> results;  // the result byte of each reply
  bool complete;
};
void PrintTo(const StreamCase& row, std::ostream* out) { *out << row.name; }

class StrictBootloaderTest : public BoardTest {
 protected:
  void SetUp() override {
    BoardTest::SetUp();
    open_board("QEVA-3105");
  }
  void start() {
    captured_stdout([&] {
      FWDL_ChgToDownloadMode(handle);
      FWDL_DownloadStart(handle);
    });
  }
  // The result byte of the board's reply to `packet`; -1 when the transfer itself failed.
  int send(const Packet& packet) {
    const Bytes& image = packet.image == 'a' ? a : b;
    const Bytes bytes = packet.number == kFinal
                            ? sim::final_packet(image)
                            : sim::data_packet(image, static_cast<std::size_t>(packet.number));
    std::uint8_t reply[QEVA_FWDL_REPLY_SIZE] = {};
    int length = 0;
    int ret = 0;
    captured_stdout([&] {
      ret =
          FWDL_TransmitPacket(handle, bytes.data(), static_cast<int>(bytes.size()), reply, &length);
    });
    return ret != 0 || length < 4 ? -1 : reply[3];
  }

  Bytes a = image_of(130, 7);
  Bytes b = image_of(130, 11);
};

class StreamTest : public StrictBootloaderTest, public ::testing::WithParamInterface<StreamCase> {};

TEST_P(StreamTest, TakesOnlyTheNextPacketAndAWholeImage) {
  const StreamCase& row = GetParam();
  start();
  std::vector<int> results;
  for (const Packet& packet : row.packets) results.push_back(send(packet));
  EXPECT_EQ(results, row.results);
  EXPECT_EQ(board().bootloader.image_complete, row.complete);
}

INSTANTIATE_TEST_SUITE_P(
    Streams, StreamTest,
    ::testing::Values(
        StreamCase{"in_order", {{'a', 0}, {'a', 1}, {'a', 2}, {'a', kFinal}}, {1, 1, 1, 1}, true},
        StreamCase{"interleaved",
                   {{'a', 0}, {'b', 0}, {'a', 1}, {'b', 1}, {'a', 2}, {'b', 2}, {'b', kFinal}},
                   {1, 0, 1, 0, 1, 0, 0},
                   false},
        StreamCase{"repeated", {{'a', 0}, {'a', 0}, {'a', 1}}, {1, 0, 1}, false},
        StreamCase{"a_packet_missing", {{'a', 0}, {'a', 2}, {'a', kFinal}}, {1, 0, 0}, false},
        StreamCase{"another_images_crc",
                   {{'a', 0}, {'a', 1}, {'a', 2}, {'b', kFinal}},
                   {1, 1, 1, 0},
                   false}),
    RowName());

// Another process sends the first data packet on a board kept in a state file: the numbers go
// on from it, but this process never received those bytes, so its final packet is refused.
TEST_F(StrictBootloaderTest, BytesSentByAnotherProcessLeaveTheImageOpen) {
  TemporaryDirectory dir{"qeva-strict"};
  sim::StateFile file;
  file.path = (dir / "board.state").string();
  board().keep_in(file);
  start();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(send({'a', 0}) == 1 ? 0 : 1);
  int status = -1;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  EXPECT_EQ(send({'a', 0}), 0);  // no longer the next one
  EXPECT_EQ(send({'a', 1}), 1);
  EXPECT_EQ(send({'a', 2}), 1);
  EXPECT_EQ(send({'a', kFinal}), 0);
  sim::Board kept;
  ASSERT_TRUE(sim::read_state_file(file.path, kept));
  EXPECT_FALSE(kept.bootloader.image_complete);
  board().keep_in(std::nullopt);
}

}  // namespace
}  // namespace test
