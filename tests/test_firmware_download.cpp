// The whole firmware download, through the simulated bootloader.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <span>

#include "crc_reference.hpp"
#include "packet_reference.hpp"
#include "support/board_test.hpp"
#include "support/temporary_directory.hpp"

namespace test {
namespace {

namespace fs = std::filesystem;

// ---- packets as the protocol defines them, and images --------------------------------------

using sim::data_packet;
using sim::download_packets;
using sim::final_packet;
using sim::with_crc_trailer;

// One seed gives one sequence, so two calls with equal arguments return equal images; the packet
// table relies on this when it writes random_image(64) once for the file and again for the
// expected packets. Each byte is the low eight bits of one draw.
Bytes random_image(std::size_t size, unsigned seed = 4242) {
  std::mt19937 random(seed);
  Bytes image(size);
  for (auto& byte : image) byte = static_cast<std::uint8_t>(random());
  return image;
}

// ---- the lines of a download -----------------------------------------------------------------

std::string format(const char* format, long a, long b = 0) {
  // The longest text, the header line, has about 60 fixed characters and two numbers, so 160 holds
  // it; a longer one would be cut by snprintf.
  char text[160];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  // Both arguments are long, so a format may use %ld or %lx but not %d. With a single conversion
  // in the format, b is passed and ignored.
  std::snprintf(text, sizeof text, format, a, b);
#pragma GCC diagnostic pop
  return text;
}
// The size here is the count of bytes read, which can differ from the size the file claims. The
// line ends in a bare newline, unlike the others.
std::string read_line(long size) { return format("fread result=%ld\n", size); }
// totalPkt counts data packets and leaves out the final one: 130 bytes give 130 / 64 + 1 = 3, and
// 64 bytes give 2 because of the empty packet at the end.
std::string header_line(long size) {
  return format("lib: FWDL_SendBinaryData() -- filesize=%ld, totalPkt=%ld ...\r\n", size,
                size / 64 + 1);
}
// The int widens to long in the call to format, as %lx needs.
std::string closing_line(int failed) { return format(" ... isDownloadFail=0x%lx\r\n", failed); }

const std::string kChangeOk = "lib: FWDL_ChgToDownloadMode ok.\r\n";
const std::string kModeOk = "lib: FWDL_ReadMode - *o_mode=0x1 ok.\r\n";
const std::string kStartOk = "lib: FWDL_DownloadStart ok.\r\n";
// Initialised from the three strings above, so it has to stay below them in this file.
const std::string kEntered = kChangeOk + kModeOk + kStartOk;

// ---- the fixture -----------------------------------------------------------------------------

class FirmwareDownloadTest : public BoardTest {
 protected:
  void SetUp() override {
    BoardTest::SetUp();
    open_board();
  }

  // The stream is a temporary that is destroyed at the end of its statement, so the file is
  // flushed and closed before the path is returned. A second call with the same name replaces the
  // first image.
  std::string write_image(const Bytes& image, const char* name = "image.bin") {
    const fs::path path = dir / name;
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(image.data()),
               static_cast<std::streamsize>(image.size()));
    return path.string();
  }

  struct Run {
    int status;
    std::string out;
  };
  // The status starts at -7, a value no test expects, so a run that never stored its result can't
  // pass for success. This overload takes a raw pointer so that a test can hand over a null path.
  Run download(const char* path) {
    Run run{-7, {}};
    run.out = captured_stdout([&] { run.status = FWDL_SendBinaryData(handle, path); });
    return run;
  }
  Run download(const std::string& path) { return download(path.c_str()); }

  // The packets handed to the driver, in order: each record's send data cut to its send length.
  static std::vector<Bytes> sent_packets() {
    std::vector<Bytes> packets;
    for (const sim::LoggedRequest& request : requests()) {
      // The log also holds the requests that enter download mode; 0x1033 is the one that carries
      // packets.
      if (request.code != 0x1033) continue;
      // The record starts with the send length as four bytes, and the packet follows at offset 4.
      const auto length = sim::field<std::int32_t>(request.bytes, 0);
      // A length out of range fails the test but doesn't stop it, so the clamp below keeps the
      // copy within 72 bytes of packet data. The longest packet expected here is 71 bytes.
      if (length < 0 || length > 72) ADD_FAILURE() << "send length " << length;
      packets.emplace_back(request.bytes.begin() + 4,
                           request.bytes.begin() + 4 + std::clamp(length, 0, 72));
    }
    return packets;
  }

  TemporaryDirectory dir{"qeva-fwdl"};
};

// ---- packets -------------------------------------------------------------------------------

struct ImageCase {
  const char* name;
  Bytes image;
  std::vector<Bytes> packets;  // as they must go out, final packet last
};
// GoogleTest finds this overload through the type's namespace and prints the row's name instead of
// a dump of the object.
void PrintTo(const ImageCase& row, std::ostream* out) { *out << row.name; }

class DownloadPacketsTest : public FirmwareDownloadTest,
                            public ::testing::WithParamInterface<ImageCase> {};

// Checks one download from three sides: the printed lines, the packets in the request log, and the
// image the simulated bootloader put together.
TEST_P(DownloadPacketsTest, SendsImageAsNumberedPacketsAndFinalCrc) {
  const ImageCase& row = GetParam();
  const Run run = download(write_image(row.image));
  EXPECT_EQ(run.status, 0);
  const long size = static_cast<long>(row.image.size());
  // The order matters: the file is read before the board is asked to change mode, and the header
  // line comes after all three mode requests.
  EXPECT_EQ(run.out, read_line(size) + kEntered + header_line(size) + closing_line(0));
  EXPECT_EQ(sent_packets(), row.packets);

  const auto log = requests();
  // Three mode requests come before the packets. This is an ASSERT because the lines below index
  // into the log.
  ASSERT_EQ(log.size(), 3 + row.packets.size());
  EXPECT_EQ(log[0].code, 0x1030U);
  EXPECT_TRUE(log[0].null_address);
  EXPECT_EQ(log[1].code, 0x1031U);
  EXPECT_EQ(log[2].code, 0x1032U);
  EXPECT_TRUE(log[2].null_address);
  EXPECT_EQ(board().bootloader.image, row.image);
  EXPECT_TRUE(board().bootloader.image_complete);
}

// Stops at the first NUL and leaves the terminator out, so it suits printable images only.
Bytes text(const char* bytes) { return Bytes(bytes, bytes + std::strlen(bytes)); }

// In the Abc row the data packet reads 01 00, then length 05 (two index bytes and three of data),
// index 00 00, the data and a two-byte CRC. The final packet has 01 in its second byte and carries
// the image CRC 0x5749 low byte first, as 49 57, before its own CRC. The Empty row still has a
// data packet, and its image CRC over no bytes is 0xFFFF.
INSTANTIATE_TEST_SUITE_P(
    Images, DownloadPacketsTest,
    ::testing::Values(
        ImageCase{"Abc",
                  text("abc"),
                  {{0x01, 0x00, 0x05, 0x00, 0x00, 0x61, 0x62, 0x63, 0xB9, 0x05},
                   {0x01, 0x01, 0x02, 0x49, 0x57, 0xCF, 0x92}}},
        ImageCase{"Empty",
                  {},
                  {{0x01, 0x00, 0x02, 0x00, 0x00, 0xB8, 0x00},
                   {0x01, 0x01, 0x02, 0xFF, 0xFF, 0xB8, 0x4C}}},
        // A multiple of 64 ends its data packets with an empty one.
        ImageCase{"SixtyFour", random_image(64), download_packets(random_image(64))},
        ImageCase{"OneTwentyEight", random_image(128), download_packets(random_image(128))},
        ImageCase{"OneThirty", random_image(130), download_packets(random_image(130))},
        ImageCase{"SixtyThree", random_image(63), download_packets(random_image(63))}),
    RowName{});

TEST_F(FirmwareDownloadTest, PacketLayoutOfSixtyFourAndOneThirtyBytes) {
  // Spelled out once, so that the packet model above is pinned as well.
  const Bytes image = random_image(130);
  download(write_image(image));
  const auto packets = sent_packets();
  ASSERT_EQ(packets.size(), 4U);
  // The length byte counts the index and the data: 2 + 64, 2 + 64, and 2 + 2 for the last two
  // bytes of 130.
  const std::uint8_t lengths[] = {66, 66, 4};
  for (std::size_t k = 0; k < 3; ++k) {
    // Five more bytes surround the counted part: three in front, the length byte among them, and
    // two of CRC behind.
    EXPECT_EQ(packets[k].size(), lengths[k] + 5U) << k;
    EXPECT_EQ(Bytes(packets[k].begin(), packets[k].begin() + 5),
              (Bytes{1, 0, lengths[k], 0, static_cast<std::uint8_t>(k)}))
        << k;
  }
  EXPECT_EQ(Bytes(packets[2].begin() + 5, packets[2].begin() + 7),
            Bytes(image.begin() + 128, image.end()));
  // The final packet is three leading bytes, two of image CRC and two of packet CRC.
  EXPECT_EQ(packets[3].size(), 7U);

  // sent_packets() reads the whole log, so without this the four packets of the first download
  // would be counted again.
  board().clear_requests();
  download(write_image(random_image(64), "64.bin"));
  const auto sixty_four = sent_packets();
  ASSERT_EQ(sixty_four.size(), 3U);
  // One full packet of 71 bytes, then a data packet with index 1 and length 2, which is the index
  // alone, then the final packet.
  EXPECT_EQ(sixty_four[0].size(), 71U);
  EXPECT_EQ(Bytes(sixty_four[1].begin(), sixty_four[1].begin() + 5), (Bytes{1, 0, 2, 0, 1}));
  EXPECT_EQ(sixty_four[1].size(), 7U);
}

struct CrcCountCase {
  const char* name;
  std::size_t size;
  // The size modulo 65536: 65535 stays whole, 65536 becomes 0 and 65539 becomes 3.
  std::size_t covered;  // image bytes the final packet's CRC covers
};
void PrintTo(const CrcCountCase& row, std::ostream* out) { *out << row.name; }

class DownloadImageCrcTest : public FirmwareDownloadTest,
                             public ::testing::WithParamInterface<CrcCountCase> {};

// The CRC covers the first size mod 65536 bytes, while the data packets still carry the whole
// image, as the stored copy shows at the end.
TEST_P(DownloadImageCrcTest, ImageCrcTakesSizeAsSixteenBitCount) {
  const Bytes image = random_image(GetParam().size);
  EXPECT_EQ(download(write_image(image)).status, 0);
  const Bytes final = sent_packets().back();
  const std::uint16_t crc = sim::crc16_by_bits(std::span(image).first(GetParam().covered));
  // The image CRC goes in low byte first, the reverse of the packet index, which has its high byte
  // first.
  EXPECT_EQ(final, with_crc_trailer({1, 1, 2, static_cast<std::uint8_t>(crc),
                                     static_cast<std::uint8_t>(crc >> 8)}));
  EXPECT_TRUE(board().bootloader.image_complete);
  EXPECT_EQ(board().bootloader.image, image);
}

INSTANTIATE_TEST_SUITE_P(Sizes, DownloadImageCrcTest,
                         ::testing::Values(CrcCountCase{"Below64KiB", 65535, 65535},
                                           CrcCountCase{"Exactly64KiB", 65536, 0},
                                           CrcCountCase{"ThreeBytesOver", 65539, 3}),
                         RowName{});

// 307237 bytes are 4800 full packets and one of 37 bytes, so 4801 data packets and the final one
// make 4802.
TEST_F(FirmwareDownloadTest, EndToEndStoresTheImageExactly) {
  const Bytes image = random_image(300 * 1024 + 37, 7);
  const Run run = download(write_image(image));
  EXPECT_EQ(run.status, 0);
  const long size = static_cast<long>(image.size());
  EXPECT_EQ(run.out, read_line(size) + kEntered + header_line(size) + closing_line(0));
  EXPECT_TRUE(board().bootloader.image_complete);
  // Compared as a bool, so a mismatch prints this message and not the contents of two large
  // images.
  EXPECT_TRUE(board().bootloader.image == image) << "the stored image differs from the file";

  const auto packets = sent_packets();
  ASSERT_EQ(packets.size(), image.size() / 64 + 2);
  // Packet 258 is 0x0102. Its two index bytes differ and neither is zero, so swapped bytes or a
  // lost high byte would show here.
  EXPECT_EQ(packets[258][3], 0x01);
  EXPECT_EQ(packets[258][4], 0x02);
  EXPECT_EQ(packets.back(), final_packet(image));
}

// The image fills 65536 packets and leaves 5 bytes for one more, which with the final packet makes
// 65538. The data packet at position 65535 has index FF FF, and the next one starts again at 00 00
// while its data still comes from the end of the image.
TEST_F(FirmwareDownloadTest, PacketIndexHoldsLowSixteenBitsOfPacketNumber) {
  const Bytes image = random_image(64 * 65536 + 5, 11);
  EXPECT_EQ(download(write_image(image)).status, 0);
  const auto packets = sent_packets();
  ASSERT_EQ(packets.size(), 65538U);
  EXPECT_EQ(Bytes(packets[65535].begin() + 3, packets[65535].begin() + 5), (Bytes{0xFF, 0xFF}));
  EXPECT_EQ(Bytes(packets[65536].begin() + 3, packets[65536].begin() + 5), (Bytes{0x00, 0x00}));
  EXPECT_EQ(packets[65536], data_packet(image, 65536));
  EXPECT_TRUE(board().bootloader.image_complete);
  EXPECT_TRUE(board().bootloader.image == image);
}

// ---- replies -------------------------------------------------------------------------------

struct ReplyCase {
  const char* name;
  // Runs on the simulated bootloader before the download starts, to set how it will reply.
  std::function<void(sim::BootloaderState&)> control;
  int status;
  std::string tail;  // the lines after the header line
  // Counts the final packet too, so a complete download of 130 bytes has 4.
  std::size_t packets_sent;
};
void PrintTo(const ReplyCase& row, std::ostream* out) { *out << row.name; }

class DownloadReplyTest : public FirmwareDownloadTest,
                          public ::testing::WithParamInterface<ReplyCase> {};

// The lines up to the header are the same in all rows, because a reply can only change what
// follows the first packet; the rows differ in tail, status and number of packets sent.
TEST_P(DownloadReplyTest, ChecksEachDataPacketReply) {
  const ReplyCase& row = GetParam();
  row.control(board().bootloader);
  const Run run = download(write_image(random_image(130)));
  EXPECT_EQ(run.status, row.status);
  EXPECT_EQ(run.out, read_line(130) + kEntered + header_line(130) + row.tail);
  EXPECT_EQ(board().request_count(0x1033), row.packets_sent);
}

// A reply that fails its frame check and one that reports no acceptance end with different lines
// and status codes, but both close with isDownloadFail=0x1.
const std::string kChecksumFailed = "[DL]checksum not mapping\r\n" + closing_line(1);
const std::string kRejected = "[DL]check result fail\r\n" + closing_line(1);

// The length is captured by value, since the returned function runs long after this call has
// ended.
std::function<void(sim::BootloaderState&)> frame_of(std::int32_t length) {
  return [length](sim::BootloaderState& state) { state.reply_length = length; };
}

// Frames of 0, 1, 2, 17 or negative length fail as checksum errors, those of 3 to 5 bytes as
// rejections, and one of 16 is accepted. Packet numbers in the controls count from 0:
// reject_packet = 2 hits the third data packet, so 3 packets are sent and the final one is not.
INSTANTIATE_TEST_SUITE_P(
    Replies, DownloadReplyTest,
    ::testing::Values(
        ReplyCase{"ResultOneAccepts", [](sim::BootloaderState&) {}, 0, closing_line(0), 4},
        ReplyCase{"ResultSevenAccepts", [](auto& s) { s.accept_result = 7; }, 0, closing_line(0),
                  4},
        ReplyCase{"Result255Accepts", [](auto& s) { s.accept_result = 255; }, 0, closing_line(0),
                  4},
        ReplyCase{"SixteenByteFrameAccepts", frame_of(16), 0, closing_line(0), 4},
        ReplyCase{"NoFrame", frame_of(0), ERR_FWDL_CHECKSUM, kChecksumFailed, 1},
        ReplyCase{"OneByteFrame", frame_of(1), ERR_FWDL_CHECKSUM, kChecksumFailed, 1},
        ReplyCase{"TwoByteFrameIsTooShort", frame_of(2), ERR_FWDL_CHECKSUM, kChecksumFailed, 1},
        ReplyCase{"NegativeLengthIsNoFrame", frame_of(-4), ERR_FWDL_CHECKSUM, kChecksumFailed, 1},
        ReplyCase{"SeventeenByteFrameIsCut", frame_of(17), ERR_FWDL_CHECKSUM, kChecksumFailed, 1},
        ReplyCase{"ThreeByteFrameNeverAccepts", frame_of(3), ERR_FWDL_TRANSFER, kRejected, 1},
        ReplyCase{"FourByteFrameNeverAccepts", frame_of(4), ERR_FWDL_TRANSFER, kRejected, 1},
        ReplyCase{"FiveByteFrameNeverAccepts", frame_of(5), ERR_FWDL_TRANSFER, kRejected, 1},
        ReplyCase{"SecondReplyCorrupt", [](auto& s) { s.corrupt_reply_crc = 1; }, ERR_FWDL_CHECKSUM,
                  kChecksumFailed, 2},
        ReplyCase{"LastDataPacketRejected", [](auto& s) { s.reject_packet = 2; }, ERR_FWDL_TRANSFER,
                  kRejected, 3},
        // The final packet's reply is not examined.
        ReplyCase{"FinalPacketRejected", [](auto& s) { s.reject_packet = 3; }, 0, closing_line(0),
                  4},
        ReplyCase{"FinalReplyCorrupt", [](auto& s) { s.corrupt_reply_crc = 3; }, 0, closing_line(0),
                  4}),
    RowName{});

// ---- each request failing in turn -----------------------------------------------------------

struct RequestFailure {
  const char* name;
  std::uint32_t code;
  // Counted from 1 and per code, so 0x1033 with call 4 is the final packet of a 130-byte image.
  unsigned call;  // which call of that code fails
  int result;
  std::string after_read;  // the lines after "fread result=130\n"
  int status;
  std::size_t requests;  // issued in all; the failing one is the last
};
void PrintTo(const RequestFailure& row, std::ostream* out) { *out << row.name; }

class DownloadRequestFailureTest : public FirmwareDownloadTest,
                                   public ::testing::WithParamInterface<RequestFailure> {};

TEST_P(DownloadRequestFailureTest, StopsAtFailedRequest) {
  const RequestFailure& row = GetParam();
  const std::string path = write_image(random_image(130));
  // Set after the image is written and before the download, so it meets the download's own
  // requests.
  board().fail(row.code, row.result, sim::FailMode::OnCall, row.call);
  const Run run = download(path);
  EXPECT_EQ(run.status, row.status);
  EXPECT_EQ(run.out, read_line(130) + row.after_read);
  const auto log = requests();
  // Stops here on a wrong count, so back() is not called on an empty log. With the code check
  // below, it shows that nothing was sent after the failure.
  ASSERT_EQ(log.size(), row.requests);
  EXPECT_EQ(log.back().code, row.code);
}

const std::string kHeader130 = header_line(130);

// The requests column is the three mode requests plus the packets tried, so a failure of the
// second data packet gives 5. sendLen is the whole packet: 71 for a full one, 9 for the last two
// bytes and 7 for the final one. Results print as 32-bit hex, so -1 shows as 0xffffffff.
INSTANTIATE_TEST_SUITE_P(
    EveryRequest, DownloadRequestFailureTest,
    ::testing::Values(
        RequestFailure{"ChangeToDownloadMode", 0x1030, 1, -1,
                       "lib: FWDL_ChgToDownloadMode failed!!! ret=0xffffffff\r\n"
                       "Can't change to boot mode!\r\n",
                       ERR_FWDL_ENTER_DOWNLOAD, 1},
        RequestFailure{"ReadMode", 0x1031, 1, 0x22,
                       kChangeOk + "lib: FWDL_ReadMode failed!!! ret=0x22\r\n"
                                   "Read download mode failed!\r\n",
                       ERR_FWDL_ENTER_DOWNLOAD, 2},
        RequestFailure{"DownloadStart", 0x1032, 1, -1,
                       kChangeOk + kModeOk +
                           "lib: FWDL_DownloadStart failed!!! ret=0xffffffff\r\n"
                           "Can't start download mode!\r\n",
                       ERR_FWDL_ENTER_DOWNLOAD, 3},
        RequestFailure{"FirstDataPacket", 0x1033, 1, -1,
                       kEntered + kHeader130 +
                           "lib: FWDL_TransmitPacket() sendLen=71 failed!!! ret=0xffffffff\r\n"
                           "[DL]recv fail, ret=0xffffffff\r\n" +
                           closing_line(1),
                       ERR_FWDL_TRANSFER, 4},
        RequestFailure{"SecondDataPacket", 0x1033, 2, 0x5A,
                       kEntered + kHeader130 +
                           "lib: FWDL_TransmitPacket() sendLen=71 failed!!! ret=0x5a\r\n"
                           "[DL]recv fail, ret=0x5a\r\n" +
                           closing_line(1),
                       ERR_FWDL_TRANSFER, 5},
        RequestFailure{"LastDataPacket", 0x1033, 3, -1,
                       kEntered + kHeader130 +
                           "lib: FWDL_TransmitPacket() sendLen=9 failed!!! ret=0xffffffff\r\n"
                           "[DL]recv fail, ret=0xffffffff\r\n" +
                           closing_line(1),
                       ERR_FWDL_TRANSFER, 6},
        // The final packet's outcome is not examined.
        RequestFailure{"FinalPacket", 0x1033, 4, -1,
                       kEntered + kHeader130 +
                           "lib: FWDL_TransmitPacket() sendLen=7 failed!!! ret=0xffffffff\r\n" +
                           closing_line(0),
                       0, 7}),
    RowName{});

// The request itself succeeds, so its ok line is printed with mode 0x0 before the failure line.
// The download then stops after two requests, and 0x1032 is never issued.
TEST_F(FirmwareDownloadTest, ModeByteZeroFailsAlthoughReadSucceeded) {
  board().bootloader.download_mode_byte = 0;
  const Run run = download(write_image(text("abc")));
  EXPECT_EQ(run.status, ERR_FWDL_ENTER_DOWNLOAD);
  EXPECT_EQ(run.out, read_line(3) + kChangeOk +
                         "lib: FWDL_ReadMode - *o_mode=0x0 ok.\r\n"
                         "Read download mode failed!\r\n");
  EXPECT_EQ(requests().size(), 2U);
}

// ---- image files that cannot be read whole --------------------------------------------------

// Each of these fails before any request, with the file closed and nothing held.
TEST_F(FirmwareDownloadTest, UnopenableFileIsOpenFailure) {
  const std::string absent = (dir / "absent.bin").string();
  for (const char* path : {absent.c_str(), static_cast<const char*>(nullptr)}) {
    // A std::string can't be built from a null pointer, so the null case gets a label of its own
    // for the messages.
    const std::string shown = path != nullptr ? path : "(null)";
    const Run run = download(path);
    EXPECT_EQ(run.status, ERR_FWDL_FILE_OPEN) << shown;
    EXPECT_EQ(run.out, "open failure") << shown;
  }
  EXPECT_TRUE(requests().empty());
}

// An image must be a regular file: anything else is refused as a file that cannot be opened,
// before the board is touched, without blocking (a FIFO with no writer) and without taking an
// endless or empty device for an image.
TEST_F(FirmwareDownloadTest, OnlyRegularFilesAreImages) {
  const fs::path fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The write end stays open with three bytes waiting, so a reader that took the pipe for a file
  // would get data and then wait for more.
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  ASSERT_EQ(::write(ends[1], "abc", 3), 3);
  // Gives the pipe a path that can be opened by name, through Linux's /proc.
  const std::string pipe_path = "/proc/self/fd/" + std::to_string(ends[0]);
  struct Case {
    std::string path;
    std::string out;
  };
  const Case cases[] = {
      {dir.path().string(), "open failure"},
      {fifo.string(), "open failure"},
      {pipe_path, "open failure"},
      {"/dev/zero", "open failure"},
      {"/dev/null", "open failure"},
      {"/dev/urandom", "open failure"},
      // A regular file whose size says 0 but which reads on: not an image of 0 bytes.
      {"/proc/self/status", read_line(0)},
  };
  for (const Case& row : cases) {
    const Run run = download(row.path);
    // The status is the same for all rows; the printed text tells a path refused at opening from
    // /proc/self/status, which gets as far as the read line.
    EXPECT_EQ(run.status, ERR_FWDL_FILE_OPEN) << row.path;
    EXPECT_EQ(run.out, row.out) << row.path;
  }
  ::close(ends[0]);
  ::close(ends[1]);
  EXPECT_TRUE(requests().empty());
}

// 2147483648 is one more than the largest signed 32-bit value. Neither the open failure text nor a
// read line is printed.
TEST_F(FirmwareDownloadTest, SizeOfTwoGiBDoesNotFitTheCount) {
  const fs::path path = dir / "huge.bin";
  // Creates the empty file that resize_file then extends.
  std::ofstream(path).close();
  std::error_code error;
  fs::resize_file(path, std::uintmax_t{1} << 31, error);  // sparse: takes no space
  if (error) GTEST_SKIP() << "cannot make a 2 GiB file here: " << error.message();
  const Run run = download(path.string());
  EXPECT_EQ(run.status, ERR_FWDL_FILE_OPEN);
  EXPECT_EQ(run.out, "");
  EXPECT_TRUE(requests().empty());
}

TEST_F(FirmwareDownloadTest, ShortReadIsNotAnImage) {
  // A sysfs attribute claims a size of a page but reads as its short text.
  const char* path = "/sys/kernel/mm/transparent_hugepage/enabled";
  std::error_code error;
  const auto claimed = fs::file_size(path, error);
  std::ifstream in(path, std::ios::binary);
  const std::string content((std::istreambuf_iterator<char>(in)), {});
  // The test needs a file that claims more than it delivers. It is skipped where the attribute is
  // absent, can't be opened, or reads as long as it claims.
  if (error || !in.is_open() || content.size() >= claimed)
    GTEST_SKIP() << "no file here whose size exceeds its content";
  const Run run = download(path);
  EXPECT_EQ(run.status, ERR_FWDL_FILE_OPEN);
  // The line reports the bytes that arrived and not the claimed size.
  EXPECT_EQ(run.out, read_line(static_cast<long>(content.size())));
  EXPECT_TRUE(requests().empty());
}

}  // namespace
}  // namespace test
