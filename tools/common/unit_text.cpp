// SPDX-License-Identifier: MIT
#include "unit_text.h"

#include <algorithm>
#include <iterator>

#include "board_units.h"

bool ParseUnit(const std::string& text, int32_t& unit) {
  for (const BoardUnit& board : BoardUnits) {
    if (text == std::to_string(board.number)) {
      unit = board.number;
      return true;
    }
  }
  return false;
}

bool ParseUnits(const std::string& text, std::vector<int32_t>& units) {
  if (text == "both") {
    units = AllUnits();
    return true;
  }
  std::vector<int32_t> named;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t comma = std::min(text.find(',', start), text.size());
    int32_t unit = 0;
    if (!ParseUnit(text.substr(start, comma - start), unit)) return false;
    named.push_back(unit);
    start = comma + 1;
  }
  units.clear();
  for (const BoardUnit& board : BoardUnits) {
    if (std::find(named.begin(), named.end(), board.number) != named.end()) {
      units.push_back(board.number);
    }
  }
  return true;
}

std::vector<int32_t> AllUnits() {
  std::vector<int32_t> units;
  for (const BoardUnit& board : BoardUnits) units.push_back(board.number);
  return units;
}

std::string UnitChoices(const std::string& separator, const std::string& last) {
  return UnitList(AllUnits(), separator, last);
}

std::string UnitList(const std::vector<int32_t>& units, const std::string& separator,
                     const std::string& last) {
  std::string text;
  for (std::size_t i = 0; i < units.size(); ++i) {
    if (i > 0) text += i + 1 == units.size() ? last : separator;
    text += std::to_string(units[i]);
  }
  return text;
}
