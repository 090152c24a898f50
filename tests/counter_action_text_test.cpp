// SPDX-License-Identifier: MIT
// The tools' words for the counter actions: every action is named and read back the same way
// by each tool's spelling, and nothing else is taken for an action.
#include "counter_action_text.h"

#include <gtest/gtest.h>

namespace {

// Takes each table row from words to action and back, with the setting and value given separately
// or joined by a space or hyphen. Words that fit no row must give -1, and the help texts must list
// the same actions.
TEST(CounterActionText, EveryActionReadsBackFromItsWords) {
  for (const CounterActionWords& words : CounterActionTable) {
    // A std::string must not be built from a null pointer, so a row without a setting uses the
    // empty string.
    const std::string setting = words.setting == nullptr ? "" : words.setting;
    EXPECT_EQ(CounterActionOfWords(setting, words.value), words.action) << words.value;
    for (char separator : {' ', '-'}) {
      const std::string name = setting.empty() ? words.value : setting + separator + words.value;
      EXPECT_EQ(CounterActionNamed(name, separator), words.action) << name;
    }
    EXPECT_EQ(CounterActionValue(words.action), words.value);
  }
}

TEST(CounterActionText, OtherWordsAreNoAction) {
  const struct {
    const char* setting;
    const char* value;
  } words[] = {{"", "edge"},           {"", "edge rising"}, {"edge", "reset"},
               {"debounce", "rising"}, {"", "Reset"},       {"", ""},
               {"edge", ""},           {"start", "on"}};
  for (const auto& w : words) {
    EXPECT_EQ(CounterActionOfWords(w.setting, w.value), -1) << w.setting << "/" << w.value;
  }
  // The words are right but the separator is not the one asked for, so the name stays unsplit and
  // matches nothing.
  EXPECT_EQ(CounterActionNamed("edge-rising", ' '), -1);
  EXPECT_EQ(CounterActionNamed("edge", ' '), -1);
  EXPECT_TRUE(IsCounterSetting("edge"));
  EXPECT_FALSE(IsCounterSetting("reset"));
  EXPECT_EQ(CounterSettingValues("edge"), "rising, falling or both");
  EXPECT_EQ(CounterActionChoices(),
            "reset, start, stop, restart, edge rising|falling|both, debounce on|off");
  // One past the last of the nine actions numbered from 0.
  EXPECT_EQ(CounterActionValue(9), "");
  EXPECT_EQ(CounterActionForms(),
            (std::vector<std::string>{"reset|start|stop|restart", "edge rising|falling|both",
                                      "debounce on|off"}));
}

}  // namespace
