// SPDX-License-Identifier: MIT
#include "history_query.h"

#include <algorithm>

#include "history_time.h"
#include "unit_text.h"

namespace tolvard {

using nlohmann::json;

namespace {

constexpr const char* DefaultFrom = "-1h";

struct KindName {
  const char* name;
  HistoryKind kind;
};
constexpr KindName KindNames[] = {
    {"changes", KindChanges},
    {"counters", KindCounters},
    {"commands", KindCommands},
    {"states", KindStates},
};

std::string KindChoices() {
  std::string all;
  for (const KindName& kind : KindNames) all += (all.empty() ? "" : ", ") + std::string(kind.name);
  return all;
}

bool TimeOf(const json& request, const char* key, const std::string& fallback, int64_t nowUs,
            int64_t& us, std::string& error) {
  if (!request.contains(key)) return ParseTime(fallback, nowUs, us, error);
  const json& v = request[key];
  if (v.is_number_integer()) {  // microseconds since 1970, for programs
    us = v.get<int64_t>();
    if (us < 0) {
      error = std::string(key) + " must not be before 1970";
      return false;
    }
    return true;
  }
  if (!v.is_string()) {
    error = std::string(key) +
            " must be a time as text (\"-10m\", \"2026-12-18T15:30:00Z\") or "
            "microseconds since 1970";
    return false;
  }
  if (!ParseTime(v.get<std::string>(), nowUs, us, error)) {
    error = std::string(key) + ": " + error;
    return false;
  }
  return true;
}

bool BitsOf(const json& request, const char* key, int width, uint32_t& mask, std::string& error) {
  const std::string bad = std::string(key) + " must be a list of bits 0.." +
                          std::to_string(width - 1) + ", such as [0, 5]";
  const json& v = request[key];
  if (!v.is_array() || v.empty()) {
    error = bad;
    return false;
  }
  mask = 0;
  for (const json& bit : v) {
    if (!bit.is_number_integer() || bit.get<int64_t>() < 0 || bit.get<int64_t>() >= width) {
      error = bad;
      return false;
    }
    mask |= 1U << bit.get<int64_t>();
  }
  return true;
}

bool CountOf(const json& request, const char* key, std::size_t most, std::size_t& out,
             std::string& error) {
  const json& v = request[key];
  if (!v.is_number_integer() || v.get<int64_t>() < 1 ||
      v.get<int64_t>() > static_cast<int64_t>(most)) {
    error = std::string(key) + " must be a whole number from 1 to " + std::to_string(most);
    return false;
  }
  out = static_cast<std::size_t>(v.get<int64_t>());
  return true;
}

bool CursorOf(const std::string& text, HistoryCursor& cursor) {
  const std::size_t dot = text.find('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == text.size() || text.size() > 40) {
    return false;
  }
  int64_t parts[2] = {0, 0};
  const std::string pieces[2] = {text.substr(0, dot), text.substr(dot + 1)};
  for (int i = 0; i < 2; ++i) {
    if (pieces[i].size() > 18) return false;
    for (char c : pieces[i]) {
      if (c < '0' || c > '9') return false;
      parts[i] = parts[i] * 10 + (c - '0');
    }
  }
  cursor.timeUs = parts[0];
  cursor.id = parts[1];
  return true;
}

}  // namespace

std::string CursorText(const HistoryCursor& cursor) {
  return std::to_string(cursor.timeUs) + "." + std::to_string(cursor.id);
}

bool ParseHistoryQuery(const json& request, const std::vector<int32_t>& units, int64_t nowUs,
                       HistoryQuery& query, std::string& error) {
  query = HistoryQuery{};
  if (!TimeOf(request, "from", DefaultFrom, nowUs, query.fromUs, error) ||
      !TimeOf(request, "to", "now", nowUs, query.toUs, error)) {
    return false;
  }
  if (query.fromUs >= query.toUs) {
    error = "the window is empty: from (" + TimeText(query.fromUs) + ") must come before to (" +
            TimeText(query.toUs) + ")";
    return false;
  }
  if (request.contains("unit")) {
    const json& v = request["unit"];
    if (!v.is_number_integer() ||
        std::find(units.begin(), units.end(), v.get<int64_t>()) == units.end()) {
      error = "unit must be a unit served: " + UnitChoices(", ", " or ");
      return false;
    }
    query.units = {static_cast<int32_t>(v.get<int64_t>())};
  } else {
    query.units = units;
  }
  if (request.contains("kinds")) {
    const json& v = request["kinds"];
    const std::string bad = "kinds must be a list of " + KindChoices();
    if (!v.is_array() || v.empty()) {
      error = bad;
      return false;
    }
    query.kinds = 0;
    for (const json& kind : v) {
      const KindName* known = nullptr;
      for (const KindName& name : KindNames) {
        if (kind.is_string() && kind.get<std::string>() == name.name) known = &name;
      }
      if (known == nullptr) {
        error = bad + (kind.is_string() ? ", not " + kind.get<std::string>() : "");
        return false;
      }
      query.kinds |= known->kind;
    }
  }
  uint32_t mask = 0;
  if (request.contains("din") || request.contains("dout")) {
    // Naming one port's bits leaves out the other's, unless it is named too.
    query.bitsGiven = true;
    query.dinBits = 0;
    query.doutBits = 0;
  }
  if (request.contains("din")) {
    if (!BitsOf(request, "din", 16, mask, error)) return false;
    query.dinBits = static_cast<uint16_t>(mask);
  }
  if (request.contains("dout")) {
    if (!BitsOf(request, "dout", 8, mask, error)) return false;
    query.doutBits = static_cast<uint8_t>(mask);
  }
  if (request.contains("limit") &&
      !CountOf(request, "limit", HistoryMostRows, query.limit, error)) {
    return false;
  }
  if (request.contains("points") &&
      !CountOf(request, "points", HistoryMostPoints, query.points, error)) {
    return false;
  }
  if (request.contains("cursor")) {
    const json& v = request["cursor"];
    if (!v.is_string() || !CursorOf(v.get<std::string>(), query.after)) {
      error = "cursor must be the \"next\" of an earlier answer";
      return false;
    }
    query.hasCursor = true;
  }
  if (query.points != 0 && (query.hasCursor || request.contains("limit"))) {
    error = "points draws the whole window: it takes no limit or cursor";
    return false;
  }
  return true;
}

}  // namespace tolvard
