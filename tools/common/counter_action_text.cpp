// SPDX-License-Identifier: MIT
#include "counter_action_text.h"

#include <algorithm>
#include <vector>

namespace {

std::string NameOf(const CounterActionWords& words, char separator) {
  return words.setting == nullptr ? words.value
                                  : std::string(words.setting) + separator + words.value;
}

std::vector<const char*> ValuesOf(const std::string& setting) {
  std::vector<const char*> values;
  for (const CounterActionWords& words : CounterActionTable) {
    if (words.setting != nullptr && setting == words.setting) values.push_back(words.value);
  }
  return values;
}

}  // namespace

int32_t CounterActionNamed(const std::string& name, char separator) {
  for (const CounterActionWords& words : CounterActionTable) {
    if (name == NameOf(words, separator)) return words.action;
  }
  return -1;
}

int32_t CounterActionOfWords(const std::string& setting, const std::string& value) {
  for (const CounterActionWords& words : CounterActionTable) {
    if (setting == (words.setting == nullptr ? "" : words.setting) && value == words.value) {
      return words.action;
    }
  }
  return -1;
}

bool IsCounterSetting(const std::string& word) { return !ValuesOf(word).empty(); }

std::string CounterSettingValues(const std::string& setting) {
  const std::vector<const char*> values = ValuesOf(setting);
  std::string text;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) text += i + 1 == values.size() ? " or " : ", ";
    text += values[i];
  }
  return text;
}

std::string CounterActionChoices() {
  std::string text;
  const char* lastSetting = nullptr;
  for (const CounterActionWords& words : CounterActionTable) {
    if (words.setting != nullptr && lastSetting != nullptr &&
        std::string(words.setting) == lastSetting) {
      text += std::string("|") + words.value;
      continue;
    }
    if (!text.empty()) text += ", ";
    text += NameOf(words, ' ');
    lastSetting = words.setting;
  }
  return text;
}

std::vector<std::string> CounterActionForms() {
  std::vector<std::string> settings;  // of each form; empty for the actions of one word
  std::vector<std::string> forms;
  for (const CounterActionWords& words : CounterActionTable) {
    const std::string setting = words.setting == nullptr ? "" : words.setting;
    const auto at = std::find(settings.begin(), settings.end(), setting);
    if (at == settings.end()) {
      settings.push_back(setting);
      forms.push_back(setting.empty() ? words.value : setting + " " + words.value);
    } else {
      forms[static_cast<std::size_t>(at - settings.begin())] += std::string("|") + words.value;
    }
  }
  return forms;
}

std::string CounterActionValue(int32_t action) {
  for (const CounterActionWords& words : CounterActionTable) {
    if (words.action == action) return words.value;
  }
  return "";
}
