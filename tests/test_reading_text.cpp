// The reading text conversion where conversions usually part ways, through both reading
// records: each result must be, bit for bit, strtod_l's in the "C" locale narrowed to float,
// and also the value the row names (the compiler's own reading of the same decimal).
#include <cfenv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "support/board_test.hpp"

namespace test {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// The definition, of the field's own 8 bytes.
float by_definition(const std::string& text) {
  static const locale_t c = ::newlocale(LC_ALL_MASK, "C", nullptr);
  char bounded[9] = {};
  std::memcpy(bounded, text.data(), std::min<std::size_t>(text.size(), 8));
  return static_cast<float>(::strtod_l(bounded, nullptr, c));
}

bool same_bits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

struct Reading {
  const char* name;
  std::string text;  // 8 bytes fill the field without a terminator
  float expected;    // NaN: any NaN (its bits come from the definition)
};

void PrintTo(const Reading& row, std::ostream* os) { *os << row.name; }

const Reading kReadings[] = {
    // As the board sends them, and what the fast forms must refuse.
    {"PlusFixed", "+4.75000", 4.75F},
    {"MinusFixed", "-12.3456", static_cast<float>(-12.3456)},
    {"BlankFixed", " 0.00012", static_cast<float>(0.00012)},
    {"HundredFixed", "100.0000", 100.0F},
    {"PointFirst", ".1234567", static_cast<float>(.1234567)},
    {"PointLast", "1234567.", 1234567.0F},
    {"EightDigits", "12345678", 12345678.0F},
    {"TwoPoints", "1.2.3456", static_cast<float>(1.2)},
    {"SlashAfterPoint", "1./23456", 1.0F},
    {"Short", "12.5", 12.5F},
    // Halfway between two floats, exact in a double: ties go to the even one.
    {"FloatHalfwayDown", "16777217", 16777216.0F},
    {"FloatHalfwayUp", "16777219", 16777220.0F},
    {"FloatHalfwayFourApart", "33554434", 33554432.0F},
    // Close to halfway between two doubles, and below or above half of the least one.
    {"NearDoubleHalfway", "1e23", static_cast<float>(1e23)},
    {"BelowHalfLeastDouble", "2.4e-324", 0.0F},
    {"AboveHalfLeastDouble", "2.5e-324", static_cast<float>(2.5e-324)},
    {"LeastDouble", "4.9e-324", 0.0F},
    {"NegativeLeastDouble", "-5e-324", -0.0F},
    {"Underflow", "1e-400", 0.0F},
    // Float subnormals, after narrowing.
    {"FloatSubnormal", "1e-40", static_cast<float>(1e-40)},
    {"LeastFloat", "1e-45", 0x1p-149F},
    {"BelowHalfLeastFloat", "7e-46", 0.0F},
    {"AboveHalfLeastFloat", "7.1e-46", 0x1p-149F},
    {"FloatSubnormalBelowHalfway", "2.1e-45", 0x1p-149F},
    {"FloatSubnormalAboveHalfway", "2.2e-45", 0x1p-148F},
    // Beyond a float's range only once narrowed, and beyond a double's.
    {"FloatOverflow", "3.5e38", kInf},
    {"FloatOverflowNegative", "-3.41e38", -kInf},
    {"LargestFloatRange", "3.4e38", static_cast<float>(3.4e38)},
    {"DoubleOverflow", "1e309", kInf},
    // Zeros and points.
    {"NegativeZero", "-0", -0.0F},
    {"NegativeZeroFixed", "-0.00000", -0.0F},
    {"PlusZero", "+0", 0.0F},
    {"PointFive", ".5", 0.5F},
    {"FiveAndPoint", "5.", 5.0F},
    {"NegativePointFive", "-.5", -0.5F},
    {"LonePoint", ".", 0.0F},
    {"PointWithoutDigits", "-.e5", 0.0F},
    // Every blank isspace knows in the "C" locale, and some it does not.
    {"BlankSpace", " 1.5", 1.5F},
    {"BlankTab", "\t1.5", 1.5F},
    {"BlankNewline", "\n1.5", 1.5F},
    {"BlankVerticalTab", "\v1.5", 1.5F},
    {"BlankFormFeed", "\f1.5", 1.5F},
    {"BlankReturn", "\r1.5", 1.5F},
    {"AllBlanksThenSign", " \t\n\v\f\r-2", -2.0F},
    {"ShiftOutIsNoBlank",
     "\x0e"
     "1.5",
     0.0F},
    {"HighByteIsNoBlank",
     "\xa0"
     "1.5",
     0.0F},
    {"BlankThenFixed", "  4.7500", 4.75F},
    // Right-aligned: leading blanks, and a sign after them, read as leading zeros.
    {"RightAligned", "  3.1416", static_cast<float>(3.1416)},
    {"RightAlignedDigit", "       7", 7.0F},
    {"RightAlignedMinus", "  -3.141", static_cast<float>(-3.141)},
    {"RightAlignedPlusPoint", "   +.500", 0.5F},
    {"RightAlignedMinusDigit", "      -5", -5.0F},
    {"RightAlignedMinusZero", "   -0.00", -0.0F},
    {"RightAlignedMinusPoint", "      -.", 0.0F},  // no number: not -0.0
    {"RightAlignedMinusOnly", "       -", 0.0F},
    {"RightAlignedPointOnly", "       .", 0.0F},
    {"OnlyBlanks", "        ", 0.0F},
    {"RightAlignedSignThenBlank", "  - 3.14", 0.0F},
    {"RightAlignedTwoSigns", "   +-1.0", 0.0F},
    {"RightAlignedSecondPoint", "  1.2.34", static_cast<float>(1.2)},
    // Signs.
    {"PlusMinus", "+-1", 0.0F},
    {"MinusPlus", "-+1", 0.0F},
    {"TwoMinus", "--1", 0.0F},
    {"SignThenBlank", "- 1", 0.0F},
    // Exponents, whole and cut.
    {"Exponent", "1.25e+03", 1250.0F},
    {"UpperExponent", "-2E-3", static_cast<float>(-2e-3)},
    {"PlusExponentOnly", "+1e5", 1e5F},
    {"ExponentWithoutDigits", "1.5e", 1.5F},
    {"ExponentSignWithoutDigits", "1.5e+", 1.5F},
    {"ExponentThenGarbage", "1e5x", 1e5F},
    // Forms only strtod reads.
    {"Hexadecimal", "0x1p3", 8.0F},
    {"HexadecimalNegativeUpper", "-0X1P3", -8.0F},
    {"HexadecimalWithoutDigits", "0x", 0.0F},
    {"HexadecimalFraction", "0x.8", 0.5F},
    {"NotHexadecimal", "00x1p3", 0.0F},
    {"Infinity", "infinity", kInf},
    {"NegativeInf", "-inf", -kInf},
    {"UpperInf", "INF", kInf},
    {"NaNPayload", "nan(1)", kNaN},
    {"NaN", "nan", kNaN},
    {"NegativeNaN", "-nan", kNaN},
    // The field ends a text that fills it; a NUL ends a shorter one.
    {"FullFieldNextToNeighbour", "99999999", 1e8F},
    {"FullFieldExponent", "1.5e+100", static_cast<float>(1.5e100)},
    {"NulInside",
     std::string("5\0"
                 "777777",
                 8),
     5.0F},
    {"NulAfterPoint",
     std::string("5.\0"
                 "77777",
                 8),
     5.0F},
    {"LongerTextCut", "123456789", 12345678.0F},
};

class ReadingIdentityTest : public BoardTest, public ::testing::WithParamInterface<Reading> {
 protected:
  void SetUp() override {
    BoardTest::SetUp();
    open_board("QEVA-3105");
    // Full texts of digits all around: a conversion that runs past its field picks them up.
    for (unsigned channel = 0; channel < 8; ++channel) board().analog.set_text(channel, "99999999");
  }

  // The channel's reading through the single-reading record, then through the block record.
  std::pair<float, float> read(unsigned channel) {
    float single = -1.0F;
    std::uint8_t status = 77;
    EXPECT_EQ(AI_GetFloatValue(handle, static_cast<int>(channel), &single, &status), 0);
    EXPECT_EQ(status, 0);
    float values[8];
    std::uint8_t statuses[8];
    EXPECT_EQ(AI_GetFloatValues(handle, 8, values, statuses), 0);
    EXPECT_EQ(statuses[channel], 0);
    return {single, values[channel]};
  }
};

TEST_P(ReadingIdentityTest, SameBitsAsStrtodInTheCLocaleNarrowed) {
  const Reading& row = GetParam();
  const float definition = by_definition(row.text);
  if (std::isnan(row.expected))
    EXPECT_TRUE(std::isnan(definition));
  else
    EXPECT_TRUE(same_bits(definition, row.expected)) << definition << " by definition";
  for (const unsigned channel : {0U, 4U, 7U}) {
    board().analog.set_text(channel, row.text);
    const auto [single, block] = read(channel);
    EXPECT_TRUE(same_bits(single, definition)) << single << ": single record, channel " << channel;
    EXPECT_TRUE(same_bits(block, definition)) << block << ": block record, channel " << channel;
    board().analog.set_text(channel, "99999999");
  }
}

INSTANTIATE_TEST_SUITE_P(Texts, ReadingIdentityTest, ::testing::ValuesIn(kReadings), RowName{});

// Restores rounding to nearest however the test ends.
struct RoundingGuard {
  ~RoundingGuard() { std::fesetround(FE_TONEAREST); }
};

// strtod rounds in the thread's rounding mode, and so must every shortcut.
TEST_F(ReadingIdentityTest, EveryRoundingModeAsStrtod) {
  RoundingGuard guard;
  const char* const texts[] = {"+4.75000", "-12.3456", " 0.00012", "0.1",    "-0.1",
                               "1.3e-5",   "-1.3e-5",  "16777217", "3.5e38", "-3.4e38"};
  const int modes[] = {FE_UPWARD, FE_DOWNWARD, FE_TOWARDZERO, FE_TONEAREST};
  for (const int mode : modes) {
    ASSERT_EQ(std::fesetround(mode), 0);
    for (const char* text : texts) {
      board().analog.set_text(2, text);
      const float definition = by_definition(text);
      const auto [single, block] = read(2);
      EXPECT_TRUE(same_bits(single, definition)) << text << " in mode " << mode;
      EXPECT_TRUE(same_bits(block, definition)) << text << " in mode " << mode;
    }
  }
  // The modes give different floats for these texts: a conversion that ignored them fails above.
  ASSERT_EQ(std::fesetround(FE_UPWARD), 0);
  const float up = by_definition("-12.3456");
  ASSERT_EQ(std::fesetround(FE_DOWNWARD), 0);
  EXPECT_FALSE(same_bits(up, by_definition("-12.3456")));
}

}  // namespace
}  // namespace test
