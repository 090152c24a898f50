// SPDX-License-Identifier: MIT
// The data-line readers on their own.
#include "ops/reply_fields.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstring>
#include <string>

#include "TOLVAR.h"
#include "link/session.h"

namespace {

// A data line as the transaction leaves it: zero-terminated within its 32 bytes.
struct DataLine {
  explicit DataLine(const std::string& text) {
    std::memset(bytes, 0, sizeof bytes);
    std::memcpy(bytes, text.data(), std::min(text.size(), ReplyLineCapacity - 1));
  }
  char bytes[ReplyLineCapacity];
};

struct HexCase {
  const char* line;
  std::size_t from;
  HexField want;
  uint32_t value;
  std::size_t equalsAt;
};

class HexFieldCases : public ::testing::TestWithParam<HexCase> {};

TEST_P(HexFieldCases, ReadsTheFirstFieldFromPosition) {
  const HexCase& c = GetParam();
  DataLine line(c.line);
  uint32_t value = 0xDEADBEEF;
  std::size_t equalsAt = 999;
  EXPECT_EQ(ReadHexField(line.bytes, c.from, value, equalsAt), c.want) << c.line;
  if (c.want == HexField::Found) {
    EXPECT_EQ(value, c.value) << c.line;
    EXPECT_EQ(equalsAt, c.equalsAt) << c.line;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Lines, HexFieldCases,
    ::testing::Values(HexCase{"DOP0=0x3f", 0, HexField::Found, 0x3F, 4},
                      HexCase{"DOP0=0x3F", 0, HexField::Found, 0x3F, 4},
                      HexCase{"DOP0=0x003F", 0, HexField::Found, 0x3F, 4},
                      HexCase{"=0x1FF", 0, HexField::Found, 0x1FF, 0},
                      HexCase{"=0x12,=0x34", 0, HexField::Found, 0x12, 0},
                      HexCase{"=0x12zz", 0, HexField::Found, 0x12, 0},
                      HexCase{"", 0, HexField::Missing, 0, 0},
                      HexCase{"DOP0=12", 0, HexField::Missing, 0, 0},
                      HexCase{"DOP0=0X12", 0, HexField::Missing, 0, 0},
                      HexCase{"DOP0=0x", 0, HexField::NoDigits, 0, 0},
                      HexCase{"DOP0=0xG1", 0, HexField::NoDigits, 0, 0},
                      // Wraps modulo 2^32: the low digits are those actually sent.
                      HexCase{"=0x123456789AB", 0, HexField::Found, 0x456789AB, 0},
                      HexCase{"=0x12=0x34", 5, HexField::Found, 0x34, 5},
                      HexCase{"=0x12=0x34", 6, HexField::Missing, 0, 0},
                      HexCase{"=0x1", 40, HexField::Missing, 0, 0}));

struct CountCase {
  const char* line;
  bool read;
  int32_t count;
};

class CountCases : public ::testing::TestWithParam<CountCase> {};

TEST_P(CountCases, ReadsLikePercentD) {
  const CountCase& c = GetParam();
  DataLine line(c.line);
  int32_t count = 77;
  EXPECT_EQ(ReadCount(line.bytes, count), c.read) << c.line;
  EXPECT_EQ(count, c.read ? c.count : 77) << c.line;
}

INSTANTIATE_TEST_SUITE_P(
    Lines, CountCases,
    ::testing::Values(CountCase{"123", true, 123}, CountCase{"42 pulses", true, 42},
                      CountCase{"  \t-17", true, -17}, CountCase{"+5", true, 5},
                      CountCase{"007", true, 7}, CountCase{"2147483647", true, 2147483647},
                      CountCase{"-2147483648", true, INT32_MIN}, CountCase{"2147483648", false, 0},
                      CountCase{"-2147483649", false, 0},
                      CountCase{"99999999999999999999", false, 0}, CountCase{"CNT0=5", false, 0},
                      CountCase{"", false, 0}, CountCase{"   ", false, 0}, CountCase{"-", false, 0},
                      CountCase{"- 5", false, 0}));

struct VersionCase {
  const char* line;
  int32_t result;
  const wchar_t* version;
  const wchar_t* detail;
};

class VersionCases : public ::testing::TestWithParam<VersionCase> {};

TEST_P(VersionCases, CutsTheTwoFields) {
  const VersionCase& c = GetParam();
  DataLine line(c.line);
  wchar_t version[VersionFieldCapacity] = L"untouched";
  wchar_t detail[VersionFieldCapacity] = L"";
  version[0] = L'\0';  // the export empties both before it reads
  EXPECT_EQ(ReadVersionFields(line.bytes, version, detail), c.result) << c.line;
  EXPECT_STREQ(version, c.version) << c.line;
  EXPECT_STREQ(detail, c.detail) << c.line;
}

INSTANTIATE_TEST_SUITE_P(
    Lines, VersionCases,
    ::testing::Values(VersionCase{"VER:1.1.0,BUILD:2026-12-18", ResultOk, L"1.1.0", L"2026-12-18"},
                      VersionCase{"V:1:2,B:x,y:z", ResultOk, L"1:2", L"x,y:z"},
                      VersionCase{"V:,B:x", ResultOk, L"", L"x"},
                      VersionCase{"V:1,B:", ResultOk, L"1", L""},
                      VersionCase{"no colon here", ResultBadReply, L"", L""},
                      VersionCase{"a,b:cd", ResultBadReply, L"", L""},
                      VersionCase{"V:1.0 no comma", ResultBadReply, L"", L""},
                      VersionCase{"V:1.0,no colon", ResultBadReply, L"1.0", L""},
                      VersionCase{"", ResultBadReply, L"", L""}));

TEST(VersionFields, UnconvertibleFieldsEmptyBoth) {
  const char* previous = std::setlocale(LC_CTYPE, nullptr);
  const std::string saved = previous == nullptr ? "C" : previous;
  if (std::setlocale(LC_CTYPE, "C.UTF-8") == nullptr) GTEST_SKIP() << "no C.UTF-8 locale";
  struct {
    const char* line;
  } cases[] = {{"V:\xFF\xFE,B:x"}, {"V:1.0,B:\xC3"}};
  for (const auto& c : cases) {
    DataLine line(c.line);
    wchar_t version[VersionFieldCapacity] = {};
    wchar_t detail[VersionFieldCapacity] = {};
    EXPECT_EQ(ReadVersionFields(line.bytes, version, detail), ResultBadReply);
    EXPECT_STREQ(version, L"");
    EXPECT_STREQ(detail, L"");
  }
  std::setlocale(LC_CTYPE, saved.c_str());
}

}  // namespace
