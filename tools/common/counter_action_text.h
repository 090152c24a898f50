// SPDX-License-Identifier: MIT
// The words the tools give the counter actions, in one table: an action is a word ("reset"),
// or a setting and its value ("edge rising", "debounce on"). tolvarctl takes them as
// arguments, the MQTT front-end as payloads, the panel front-end in its paths.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "TOLVAR.h"

struct CounterActionWords {
  int32_t action;       // the TolvarCounterAction
  const char* setting;  // "edge" or "debounce"; null for an action of one word
  const char* value;    // "reset", "rising", "on", ...
};

// Indexed by the action code.
constexpr CounterActionWords CounterActionTable[] = {
    {CounterReset, nullptr, "reset"},
    {CounterStart, nullptr, "start"},
    {CounterStop, nullptr, "stop"},
    {CounterRestart, nullptr, "restart"},
    {CounterEdgeRising, "edge", "rising"},
    {CounterEdgeFalling, "edge", "falling"},
    {CounterEdgeBoth, "edge", "both"},
    {CounterDebounceEnable, "debounce", "on"},
    {CounterDebounceDisable, "debounce", "off"},
};
static_assert(sizeof CounterActionTable / sizeof CounterActionTable[0] ==
                  CounterDebounceDisable + 1,
              "words for every SetCounter action code");
constexpr bool CounterActionTableInCodeOrder() {
  for (int32_t i = 0; i <= CounterDebounceDisable; ++i) {
    if (CounterActionTable[i].action != i) return false;
  }
  return true;
}
static_assert(CounterActionTableInCodeOrder(), "the words in action code order");

// The action whose words, joined by separator, are name ("edge rising", "edge-rising");
// -1 for none.
int32_t CounterActionNamed(const std::string& name, char separator);
// The action of that setting and value ("edge", "rising"), or of the one word value when
// setting is empty ("", "reset"); -1 for none.
int32_t CounterActionOfWords(const std::string& setting, const std::string& value);
// Whether word is a setting ("edge", "debounce") rather than an action of its own.
bool IsCounterSetting(const std::string& word);
// The values of a setting for messages: "rising, falling or both".
std::string CounterSettingValues(const std::string& setting);
// Every action for messages: "reset, start, stop, restart, edge rising|falling|both,
// debounce on|off".
std::string CounterActionChoices();
// The forms the actions take on a command line, one per setting and one for the actions of
// one word: "reset|start|stop|restart", "edge rising|falling|both", "debounce on|off".
std::vector<std::string> CounterActionForms();
// The value word of an action, as the tools show a counter's edge ("rising"); empty for an
// action that is not in the table.
std::string CounterActionValue(int32_t action);
