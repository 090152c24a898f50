// SPDX-License-Identifier: MIT
// A question put to the history: a window of time, the units, the kinds of rows, which bits
// of the ports matter, and either a page of rows (a limit and a cursor) or, for drawing, at
// most so many points per lane over the window.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace tolvard {

// The kinds of rows, as a query names them and as bits of HistoryQuery::kinds.
enum HistoryKind : unsigned {
  KindChanges = 1,
  KindCounters = 2,
  KindCommands = 4,
  KindStates = 8,
  KindAll = 15,
};

constexpr std::size_t HistoryMostRows = 10000;    // a page's rows at most
constexpr std::size_t HistoryMostPoints = 10000;  // points per lane at most

struct HistoryCursor {
  int64_t timeUs = 0;
  int64_t id = 0;
};

struct HistoryQuery {
  int64_t fromUs = 0;  // the window, from inclusive to exclusive
  int64_t toUs = 0;
  std::vector<int32_t> units;  // the units asked for (every served one when none was named)
  unsigned kinds = KindAll;
  // The bits of interest; all of a port when its list was not given. A change row is listed
  // only when one of these changed in it; decimation draws a lane for each.
  uint16_t dinBits = 0xFFFF;
  uint8_t doutBits = 0xFF;
  bool bitsGiven = false;
  std::size_t limit = 1000;
  bool hasCursor = false;
  HistoryCursor after;     // rows after this one (the previous page's "next")
  std::size_t points = 0;  // 0: a page of rows; else decimated to this many points per lane
};

std::string CursorText(const HistoryCursor& cursor);

// Reads the query's fields of a request (from, to, unit, kinds, din, dout, limit, cursor,
// points). units: those served. False with error saying what is wrong.
bool ParseHistoryQuery(const nlohmann::json& request, const std::vector<int32_t>& units,
                       int64_t nowUs, HistoryQuery& query, std::string& error);

}  // namespace tolvard
