// SPDX-License-Identifier: MIT
// The tools' reading of unit arguments, by the table of units.
#include "unit_text.h"

#include <gtest/gtest.h>

namespace {

TEST(UnitText, UnitListsAreReadInTableOrderEachOnce) {
  const struct {
    const char* text;
    bool ok;
    std::vector<int32_t> units;
  } cases[] = {
      {"1", true, {1}},        {"2", true, {2}},    {"both", true, {1, 2}}, {"1,2", true, {1, 2}},
      {"2,1,2", true, {1, 2}}, {"", false, {}},     {"3", false, {}},       {"0", false, {}},
      {"01", false, {}},       {"0x1", false, {}},  {"1,", false, {}},      {",1", false, {}},
      {"1,,2", false, {}},     {"Both", false, {}}, {"1 ", false, {}},      {"-1", false, {}},
  };
  for (const auto& c : cases) {
    std::vector<int32_t> units = {99};
    EXPECT_EQ(ParseUnits(c.text, units), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(units, c.units) << c.text;
    } else {
      EXPECT_EQ(units, std::vector<int32_t>{99}) << c.text;  // left as it was
    }
  }
  int32_t unit = 0;
  EXPECT_FALSE(ParseUnit("both", unit));
  EXPECT_TRUE(ParseUnit("2", unit));
  EXPECT_EQ(unit, 2);
}

TEST(UnitText, ChoicesNameEveryUnit) {
  EXPECT_EQ(UnitChoices(", ", " or "), "1 or 2");
  EXPECT_EQ(UnitChoices("|", "|"), "1|2");
  EXPECT_EQ(AllUnits(), (std::vector<int32_t>{1, 2}));
}

}  // namespace
