// The option string: keyword search, value parsing and what discovery keeps from it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "driver/miniport/miniport.h"

namespace {

// Feeds option strings to the driver and checks what comes back, at two levels. One table sends
// whole strings through ReadOptions and compares adapter fields and tuning arguments; the other
// asks ScanOption for a single keyword. The levels differ on odd numbers: ScanOption returns 5 for
// "mult=5", while ReadOptions leaves the limit at 8 for "mult=7". ScanOption lowercases its text
// in place, so both tables hand over writable copies, not the literals.
constexpr u32 kNone = kNoRequestedMode;

struct OptionCase {
  const char* text;  // nullptr: no option string at all
  // The limit is 8 when "mult" is absent or its value is not accepted: 0, 7 and "12," all end
  // there, while 2, 12 and 256 are kept.
  u32 noMultiple, multipleLimit;
  u8 noInterrupt, burst;
  // The mode is 0 for pio16, 1 for pio32 and 2 for mmio; with several present the highest wins, so
  // "pio32 pio16 mmio" gives 2. Timing is 1 unless "ns" occurs, and speeds above 3 are cut to 3,
  // as "mmspd=9" shows.
  u32 requestedMode, timingAllowed, windowSpeed;
};

// GoogleTest finds this by argument lookup and uses it to name a failing row. A null char pointer
// must not be streamed, hence the substitute text.
void PrintTo(const OptionCase& c, std::ostream* os) { *os << '"' << (c.text ? c.text : "<null>") << '"'; }

class ReadOptionsTest : public testing::TestWithParam<OptionCase> {};

TEST_P(ReadOptionsTest, GivesRecordFieldsAndTuningArguments) {
  const OptionCase& c = GetParam();
  std::vector<char> text;
  // The extra 1 copies the terminator, so "" becomes a one-byte buffer with a real address and
  // stays distinct from the null case.
  if (c.text) text.assign(c.text, c.text + std::strlen(c.text) + 1);
  AdapterExtension ext{};
  // The filler 0x55 matches no expected value, so an argument that ReadOptions left unwritten
  // would fail the row.
  TuningRequest request{0x55, 0x55, 0x55};
  ReadOptions(&ext, c.text ? text.data() : nullptr, &request);
  EXPECT_EQ(ext.NoMultiple, c.noMultiple);
  EXPECT_EQ(ext.MultipleLimit, c.multipleLimit);
  EXPECT_EQ(ext.NoInterrupt, c.noInterrupt);
  EXPECT_EQ(ext.BurstMode, c.burst);
  EXPECT_EQ(request.RequestedMode, c.requestedMode);
  EXPECT_EQ(request.TimingAllowed, c.timingAllowed);
  EXPECT_EQ(request.WindowSpeedOption, c.windowSpeed);
}

// text, NoMultiple, MultipleLimit, NoInterrupt, BurstMode, requested mode, timing allowed, speed
INSTANTIATE_TEST_SUITE_P(
    Strings, ReadOptionsTest,
    testing::Values(
        OptionCase{nullptr, 0, 8, 0, 0, kNone, 1, 0},
        OptionCase{"", 0, 8, 0, 0, kNone, 1, 0},
        OptionCase{" \t \t", 0, 8, 0, 0, kNone, 1, 0},
        OptionCase{"x", 0, 8, 0, 0, kNone, 1, 0},
        OptionCase{"MULT=16", 0, 16, 0, 0, kNone, 1, 0},
        OptionCase{"mult = 12", 0, 12, 0, 0, kNone, 1, 0},
        OptionCase{"mult\t=\t12\t", 0, 12, 0, 0, kNone, 1, 0},
        OptionCase{"mult=12,", 0, 8, 0, 0, kNone, 1, 0},
        OptionCase{"mult=7", 0, 8, 0, 0, kNone, 1, 0},
        OptionCase{"mult=0", 0, 8, 0, 0, kNone, 1, 0},
        OptionCase{"mult=", 0, 8, 0, 0, kNone, 1, 0},
        OptionCase{"mult=  ", 0, 8, 0, 0, kNone, 1, 0},
        OptionCase{"mult=256", 0, 256, 0, 0, kNone, 1, 0},
        OptionCase{"mult=4294967298", 0, 2, 0, 0, kNone, 1, 0},  // 2^32 + 2 wraps
        OptionCase{"nomult mult=4", 1, 8, 0, 0, kNone, 1, 0},    // first "mult" is inside "nomult"
        OptionCase{"mult=4 nomult", 1, 4, 0, 0, kNone, 1, 0},
        OptionCase{"pio16", 0, 8, 0, 0, 0, 1, 0},
        OptionCase{"pio32", 0, 8, 0, 0, 1, 1, 0},
        OptionCase{"mmio", 0, 8, 0, 0, 2, 1, 0},
        OptionCase{"pio16 mmio", 0, 8, 0, 0, 2, 1, 0},
        OptionCase{"pio16 pio32", 0, 8, 0, 0, 1, 1, 0},
        OptionCase{"pio32 pio16 mmio", 0, 8, 0, 0, 2, 1, 0},
        OptionCase{"mmspd=9", 0, 8, 0, 0, kNone, 1, 3},
        OptionCase{"mmspd", 0, 8, 0, 0, kNone, 1, 0},
        OptionCase{"mmspd=2", 0, 8, 0, 0, kNone, 1, 2},
        OptionCase{"mmspd = 3", 0, 8, 0, 0, kNone, 1, 3},
        OptionCase{"mmspd=4294967295", 0, 8, 0, 0, kNone, 1, 3},
        OptionCase{"ns", 0, 8, 0, 0, kNone, 0, 0},
        OptionCase{"dens", 0, 8, 0, 0, kNone, 0, 0},  // "ns" inside another word
        OptionCase{"NOINT Burst", 0, 8, 1, 1, kNone, 1, 0},
        OptionCase{"\t noint nomult mmio ns mmspd=1 burst mult=32", 1, 8, 1, 1, 2, 0, 1},
        OptionCase{"mmio ns", 0, 8, 0, 0, 2, 0, 0},
        OptionCase{"pio 16 mulT=2", 0, 2, 0, 0, kNone, 1, 0}));

// With wantsValue 0 the result is 1 for found and 0 for not found. With wantsValue 1 it is the
// number, and 0 also covers a missing keyword or a malformed value.
struct ScanCase {
  const char* text;
  const char* keyword;
  u8 wantsValue;
  u32 result;
};

void PrintTo(const ScanCase& c, std::ostream* os) { *os << c.keyword << " in \"" << c.text << '"'; }

class ScanOptionTest : public testing::TestWithParam<ScanCase> {};

TEST_P(ScanOptionTest, FindsKeywordAndValue) {
  const ScanCase& c = GetParam();
  std::string text = c.text;
  // The length excludes the terminator, so "mult" is passed as 4 and can match inside longer
  // words.
  EXPECT_EQ(ScanOption(text.data(), c.keyword, static_cast<u32>(std::strlen(c.keyword)), c.wantsValue), c.result);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ScanOptionTest,
    testing::Values(
        ScanCase{"mult=5", "mult", 1, 5},  // ScanOption itself keeps odd values
        ScanCase{"mult=12x", "mult", 1, 0},
        ScanCase{"mult=1 2", "mult", 1, 1},  // a blank ends the number
        ScanCase{"mult=1\t2", "mult", 1, 1},  // so does a tab
        ScanCase{"mult=12\n", "mult", 1, 0},  // only blanks and tabs separate
        ScanCase{"mult\n=2", "mult", 1, 0},
        ScanCase{"mult=\n2", "mult", 1, 0},
        ScanCase{"mult==2", "mult", 1, 0},
        ScanCase{"mult 2", "mult", 1, 0},
        ScanCase{"mult=-2", "mult", 1, 0},
        ScanCase{"  mult=3", "mult", 1, 3},
        ScanCase{"mul", "mult", 0, 0},        // keyword longer than the text
        ScanCase{"xmul", "mult", 0, 0},       // a partial match at the very end
        ScanCase{"mmult", "mult", 0, 1},      // the search moves on one byte after a mismatch
        ScanCase{"mult=2 mult=4", "mult", 1, 2},
        ScanCase{"mult mult=4", "mult", 1, 0},  // the first occurrence decides
        ScanCase{"MMSPD=2", "mmspd", 1, 2}));

TEST(ScanOption, NullTextFindsNothing) {
  EXPECT_EQ(ScanOption(nullptr, "mult", 4, 0), 0u);
  EXPECT_EQ(ScanOption(nullptr, "mult", 4, 1), 0u);
}

// '@' and '[' sit just outside 'A' to 'Z' in ASCII, so they catch a fold whose range is one too
// wide. The text after the number is checked too, because folding covers the whole string and not
// just the matched part.
TEST(ScanOption, FoldsTheCallersStringToLowerCaseInPlace) {
  char text[] = "MULT=16 Ns ABC[Z]@";
  EXPECT_EQ(ScanOption(text, "mult", 4, 1), 16u);
  EXPECT_STREQ(text, "mult=16 ns abc[z]@");
}

TEST(ScanOption, NeverReadsPastTheTerminatingZero) {
  // The bytes after the terminator spell the keyword; they must not be reached.
  char text[] = {'m', 'u', '\0', 'l', 't', '=', '4', '\0'};
  EXPECT_EQ(ScanOption(text, "mult", 4, 0), 0u);
  char value[] = {'m', 'u', 'l', 't', '=', '\0', '9', '\0'};
  // The keyword and '=' match here, but the value ends at once; reading on would return 9.
  EXPECT_EQ(ScanOption(value, "mult", 4, 1), 0u);
}

}  // namespace
