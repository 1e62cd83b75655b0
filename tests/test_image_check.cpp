// The image check: a file read whole or refused by its rule, the rules on a buffer, and the
// download plan, all without touching the board.
#include <cerrno>
#include <cstring>
#include <map>

#include "crc_reference.hpp"
#include "support/board_test.hpp"
#include "support/image_cases.hpp"
#include "support/temporary_directory.hpp"

namespace test {
namespace {

// Turns the rule names of the shared case table into refusal codes. Lookup is by at(), which
// throws on a name that isn't listed, so a misspelt rule fails its test.
const std::map<std::string, int> kRules{
    {"ACCEPTED", QEVA_IMAGE_ACCEPTED},
    {"CANNOT_OPEN", QEVA_IMAGE_CANNOT_OPEN},
    {"NOT_REGULAR", QEVA_IMAGE_NOT_REGULAR},
    {"UNREADABLE", QEVA_IMAGE_UNREADABLE},
    {"EMPTY", QEVA_IMAGE_EMPTY},
    {"TOO_LARGE", QEVA_IMAGE_TOO_LARGE},
};

class ImageCheckTest : public BoardTest {
 protected:
  // The checks take no handle. The board is opened so that the request log can show they sent
  // nothing.
  void SetUp() override {
    BoardTest::SetUp();
    open_board();
  }
  TemporaryDirectory dir{"qeva-image-check"};
};

class ImageFileCheckTest : public ImageCheckTest,
                           public ::testing::WithParamInterface<ImageCheckCase> {};

TEST_P(ImageFileCheckTest, RefusesByItsRuleWithItsTextAndTouchesNoBoard) {
  const ImageCheckCase& row = GetParam();
  const std::string path = (dir / "image").string();
  row.make(path);
  QevaImageCheck check;
  // Filled with a pattern first, so a field the call leaves unwritten doesn't pass as zero or as
  // an empty string.
  std::memset(&check, 0x5A, sizeof check);
  auto* image = reinterpret_cast<std::uint8_t*>(&check);  // any non-null value, to be replaced
  int status = -7;
  const std::string out =
      captured_stdout([&] { status = FWDL_ReadImageFile(path.c_str(), &check, &image); });

  // A file that was read but breaks a size rule gives ERR_FWDL_IMAGE_REFUSED; one that couldn't be
  // opened or read whole gives ERR_FWDL_FILE_OPEN.
  const int expected = !row.refused()                                   ? 0
                       : row.rule == "EMPTY" || row.rule == "TOO_LARGE" ? ERR_FWDL_IMAGE_REFUSED
                                                                        : ERR_FWDL_FILE_OPEN;
  EXPECT_EQ(status, expected);
  EXPECT_EQ(check.refusal, kRules.at(row.rule));
  // The row's text is the reason when the file is refused and the warning when it is accepted; the
  // other field must then be empty.
  EXPECT_EQ(row.refused() ? check.reason : check.warning, row.text);
  EXPECT_STREQ(row.refused() ? check.warning : check.reason, "");
  EXPECT_EQ(check.warnings, row.refused() || row.text.empty() ? 0U : QEVA_IMAGE_WARN_PARTIAL_CRC);
  EXPECT_EQ(check.error_number, row.rule == "CANNOT_OPEN" ? ENOENT : 0);
  // A negative count marks a row that has no size to compare.
  if (row.bytes() >= 0) {
    EXPECT_EQ(check.size, static_cast<std::uint32_t>(row.bytes()));
  }
  EXPECT_EQ(image != nullptr, !row.refused());
  if (image != nullptr && row.bytes() > 0) {
    // The expected bytes are all zero, as a Bytes built from a count alone holds zeros.
    EXPECT_EQ(Bytes(image, image + row.bytes()), Bytes(static_cast<std::size_t>(row.bytes())));
  }
  // Called for refused files too, where the pointer is null.
  FWDL_FreeImage(image);
  EXPECT_EQ(out, "");
  EXPECT_TRUE(requests().empty());
}

INSTANTIATE_TEST_SUITE_P(Table, ImageFileCheckTest, ::testing::ValuesIn(image_check_cases()),
                         RowName());

struct PlanCase {
  const char* name;
  std::size_t size;
  std::int32_t data_packets;
  std::uint32_t crc_covers;
};
void PrintTo(const PlanCase& row, std::ostream* out) { *out << row.name; }

class ImagePlanTest : public ImageCheckTest, public ::testing::WithParamInterface<PlanCase> {};

// The plan is the download's: data packets, requests, and the CRC the final packet carries.
TEST_P(ImagePlanTest, IsTheDownloadsPlan) {
  const PlanCase& row = GetParam();
  Bytes image(row.size);
  // Neighbouring bytes differ, so a CRC taken over the wrong stretch is likely to come out
  // different.
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 13 + 1);
  QevaImageCheck check{};
  EXPECT_EQ(FWDL_CheckImage(image.data(), image.size(), &check), 0);
  EXPECT_EQ(check.size, row.size);
  EXPECT_EQ(check.data_packets, row.data_packets);
  EXPECT_EQ(check.packets, row.data_packets + 1);
  // The data packets, the final packet and the three requests that enter download mode.
  EXPECT_EQ(check.requests, row.data_packets + 4);
  EXPECT_EQ(check.crc_covers, row.crc_covers);
  EXPECT_EQ(check.image_crc, sim::crc16_by_bits(std::span(image).first(row.crc_covers)));
  EXPECT_EQ(check.refusal, QEVA_IMAGE_ACCEPTED);
}

// 65606 bytes make 65606 / 64 + 1 = 1026 data packets, and the CRC covers 65606 - 65536 = 70
// bytes.
INSTANTIATE_TEST_SUITE_P(Sizes, ImagePlanTest,
                         ::testing::Values(PlanCase{"three", 3, 1, 3},
                                           PlanCase{"a multiple of 64", 128, 3, 128},
                                           PlanCase{"past 64 KiB", 65536 + 70, 1026, 70}),
                         RowName());

TEST_F(ImageCheckTest, BufferRulesAsTheFiles) {
  QevaImageCheck check{};
  const std::uint8_t byte = 7;
  EXPECT_EQ(FWDL_CheckImage(&byte, 0, &check), ERR_FWDL_IMAGE_REFUSED);
  EXPECT_EQ(check.refusal, QEVA_IMAGE_EMPTY);
  // With size 0 a null buffer falls under the empty rule and is not an invalid parameter.
  EXPECT_EQ(FWDL_CheckImage(nullptr, 0, &check), ERR_FWDL_IMAGE_REFUSED);
  const Bytes huge(QEVA_IMAGE_SIZE_LIMIT);
  EXPECT_EQ(FWDL_CheckImage(huge.data(), huge.size(), &check), ERR_FWDL_IMAGE_REFUSED);
  EXPECT_EQ(check.refusal, QEVA_IMAGE_TOO_LARGE);
  // The limit itself is refused and one byte less is accepted. An image of 64 * 65536 bytes would
  // end with an empty data packet whose 16-bit index is 0 again.
  EXPECT_EQ(FWDL_CheckImage(huge.data(), huge.size() - 1, &check), 0);
  EXPECT_EQ(check.data_packets, 65536);  // numbered 0 to 65535: none repeats
}

TEST_F(ImageCheckTest, NullArgumentsAreRefusedWithoutWriting) {
  QevaImageCheck check{};
  // A marker value: it must still be there after the refused call.
  check.size = 99;
  EXPECT_EQ(FWDL_CheckImage(nullptr, 1, &check), ERR_INVALID_PARAMETER);
  EXPECT_EQ(check.size, 99U);
  const std::uint8_t byte = 0;
  EXPECT_EQ(FWDL_CheckImage(&byte, 1, nullptr), ERR_INVALID_PARAMETER);
  EXPECT_EQ(FWDL_ReadImageFile("/etc/hostname", nullptr, nullptr), ERR_INVALID_PARAMETER);
  // A null path counts as a file that can't be opened, so here the check is filled in, while a
  // null check is an invalid parameter.
  EXPECT_EQ(FWDL_ReadImageFile(nullptr, &check, nullptr), ERR_FWDL_FILE_OPEN);
  EXPECT_EQ(check.refusal, QEVA_IMAGE_CANNOT_OPEN);
  FWDL_FreeImage(nullptr);
}

// A file that reads longer than its size is refused as the download refuses it.
TEST_F(ImageCheckTest, AFileThatChangesWhileReadIsRefused) {
  QevaImageCheck check{};
  std::uint8_t* image = nullptr;
  EXPECT_EQ(FWDL_ReadImageFile("/proc/self/status", &check, &image), ERR_FWDL_FILE_OPEN);
  // The size says 0, yet the result is UNREADABLE and not EMPTY, because more bytes could be read
  // than the size allows.
  EXPECT_EQ(check.refusal, QEVA_IMAGE_UNREADABLE);
  EXPECT_STREQ(check.reason, "it changed while it was read (0 bytes by its size, more read)");
  EXPECT_EQ(image, nullptr);
}

}  // namespace
}  // namespace test
