// SPDX-License-Identifier: MIT
// Units as the tools take and name them, by the library's one table of units: a unit is
// written as its number, and "both" stands for every unit.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// True and unit set when text is a unit's number as written ("1"; not "01" or "0x1").
bool ParseUnit(const std::string& text, int32_t& unit);
// One unit, "both" (every unit), or units joined by commas ("1,2"). True and units set to
// them, in table order and each once; false for anything else.
bool ParseUnits(const std::string& text, std::vector<int32_t>& units);
// Every unit, in table order.
std::vector<int32_t> AllUnits();
// The units' numbers, joined by separator and by last before the final one:
// UnitChoices(", ", " or ") gives "1 or 2", UnitChoices("|", "|") gives "1|2".
std::string UnitChoices(const std::string& separator, const std::string& last);
// The same of the given units, in their order: UnitList({1, 2}, ", ", " and ") is "1 and 2".
std::string UnitList(const std::vector<int32_t>& units, const std::string& separator,
                     const std::string& last);
