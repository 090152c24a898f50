// SPDX-License-Identifier: MIT
#include "unit_json.h"

#include <cstring>

#include "counter_action_text.h"
#include "number_text.h"
#include "result_text.h"

namespace unitwatch {

namespace {

template <typename T, typename F>
nlohmann::json KnownOrNull(const std::optional<T>& value, F show) {
  return value ? nlohmann::json(show(*value)) : nlohmann::json(nullptr);
}

}  // namespace

nlohmann::json UnitJson(const UnitSnapshot& s) {
  using nlohmann::json;
  json unit = {
      {"unit", s.unit},
      {"state", unitwatch::UnitStateName(s.state)},
      {"stateText", unitwatch::UnitStateWords(s.state)},
      {"readings", s.readings},
  };
  if (s.openError != 0) {
    unit["openError"] = s.openError;
    unit["openErrorText"] = std::strerror(s.openError);
  }
  if (s.state == unitwatch::UnitState::Present && s.readResult != ResultOk) {
    unit["readError"] = ResultName(s.readResult) + ": " + ResultMeaning(s.readResult);
  }
  const bool values = s.hasValues;
  unit["din"] = values ? json(s.din) : json(nullptr);
  unit["dinHex"] = values ? json(HexText(s.din, 4)) : json(nullptr);
  unit["dinBits"] = values ? json(BitsText(s.din, 16)) : json(nullptr);
  unit["dout"] = values ? json(s.dout) : json(nullptr);
  unit["doutHex"] = values ? json(HexText(s.dout, 2)) : json(nullptr);
  unit["doutBits"] = values ? json(BitsText(s.dout, 8)) : json(nullptr);
  // The board does not report these: what was set through this watcher, or null when unknown.
  unit["default"] = KnownOrNull(s.defaultSet, [](uint8_t v) { return static_cast<int>(v); });
  unit["defaultHex"] = KnownOrNull(s.defaultSet, [](uint8_t v) { return HexText(v, 2); });
  json counters = json::array();
  for (int c = 0; c < 2; ++c) {
    const unitwatch::CounterSettings& set = s.counters[c];
    counters.push_back({
        {"counter", c},
        {"value", values ? json(s.counts[c]) : json(nullptr)},
        {"running", KnownOrNull(set.running, [](bool v) { return v; })},
        {"edge", KnownOrNull(set.edge, [](int32_t v) { return CounterActionValue(v); })},
        {"debounce", KnownOrNull(set.debounce, [](bool v) { return v; })},
    });
  }
  unit["counters"] = counters;
  unit["firmware"] = {
      {"version", s.hasVersion ? json(s.version) : json(nullptr)},
      {"detail", s.hasVersion ? json(s.detail) : json(nullptr)},
  };
  return unit;
}

}  // namespace unitwatch
