// SPDX-License-Identifier: MIT
// Numbers as people type them to the tools: decimal, 0x.. or 0b.., whole, within a bound.
#include "number_text.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

TEST(NumberText, WholeNumbersOfEachBaseWithinTheBound) {
  const struct {
    const char* text;
    uint32_t max;
    bool ok;
    uint32_t value;
  } cases[] = {
      // Accepted, in each base, digits of either case, up to the bound itself.
      {"0", 255, true, 0},
      {"7", 255, true, 7},
      {"255", 255, true, 255},
      {"0x0", 255, true, 0},
      {"0xA5", 255, true, 0xA5},
      {"0Xa5", 255, true, 0xA5},
      {"0xff", 255, true, 255},
      {"0b0", 1, true, 0},
      {"0b1", 1, true, 1},
      {"0B1010", 255, true, 10},
      {"0009", 255, true, 9},
      {"0xFFFFFFFF", UINT32_MAX, true, UINT32_MAX},
      {"4294967295", UINT32_MAX, true, UINT32_MAX},
      // A digit equal to or above the base.
      {"0b2", 255, false, 0},
      {"0b102", 255, false, 0},
      {"1a", 255, false, 0},
      {"a", 255, false, 0},
      {"0xg", 255, false, 0},
      {"0x1G", 255, false, 0},
      // A prefix with no digits, or in the wrong place.
      {"0x", 255, false, 0},
      {"0X", 255, false, 0},
      {"0b", 255, false, 0},
      {"x1", 255, false, 0},
      {"00x1", 255, false, 0},
      {"0x0x1", 255, false, 0},
      // Above the bound, however far.
      {"256", 255, false, 0},
      {"0x100", 255, false, 0},
      {"0b10", 1, false, 0},
      {"4294967296", UINT32_MAX, false, 0},
      {"0x100000000", UINT32_MAX, false, 0},
      {"99999999999999999999999", UINT32_MAX, false, 0},
      // Anything but the number itself.
      {"", 255, false, 0},
      {" 1", 255, false, 0},
      {"1 ", 255, false, 0},
      {"+1", 255, false, 0},
      {"-1", 255, false, 0},
      {"1.0", 255, false, 0},
  };
  for (const auto& c : cases) {
    uint32_t value = 12345;
    EXPECT_EQ(ParseNumber(c.text, c.max, value), c.ok) << '"' << c.text << '"';
    EXPECT_EQ(value, c.ok ? c.value : 12345u) << '"' << c.text << '"';  // kept when refused
  }
}

TEST(NumberText, BitsMostSignificantFirst) {
  EXPECT_EQ(BitsText(0xA5, 8), "10100101");
  EXPECT_EQ(BitsText(0x0102, 16), "0000000100000010");
  EXPECT_EQ(BitsText(0xFF, 4), "1111");
  EXPECT_EQ(BitsText(1, 0), "");
}

TEST(NumberText, HexPaddedToItsDigitsInUpperCase) {
  EXPECT_EQ(HexText(0xA5, 2), "0xA5");
  EXPECT_EQ(HexText(0x5, 2), "0x05");
  EXPECT_EQ(HexText(0xBEEF, 4), "0xBEEF");
  EXPECT_EQ(HexText(0x1FF, 2), "0xFF");  // only the digits asked for
  EXPECT_EQ(HexText(0xFFFFFFFFu, 8), "0xFFFFFFFF");
}

}  // namespace
