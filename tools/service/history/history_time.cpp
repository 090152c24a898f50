// SPDX-License-Identifier: MIT
#include "history_time.h"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace tolvard {

namespace {

constexpr int64_t Second = 1000000;
// The latest time taken, so that sums of microseconds stay far inside 64 bits.
constexpr int64_t LatestYear = 9999;
const char* const Forms =
    "now, -N followed by s, m, h or d (\"-10m\"), or 2026-12-18T15:30:00Z (a fraction of a "
    "second and an offset such as +01:00 allowed)";

bool Digits(const std::string& text, std::size_t& at, std::size_t count, int64_t& out) {
  if (at + count > text.size()) return false;
  int64_t value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const char c = text[at + i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  at += count;
  out = value;
  return true;
}

bool Expect(const std::string& text, std::size_t& at, char c) {
  if (at >= text.size() || text[at] != c) return false;
  ++at;
  return true;
}

bool Relative(const std::string& text, int64_t nowUs, int64_t& us, std::string& error) {
  std::size_t at = 1;
  int64_t count = 0;
  std::size_t digits = 0;
  while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
    if (++digits > 9) {
      error = "'" + text + "' goes back too far";
      return false;
    }
    count = count * 10 + (text[at++] - '0');
  }
  if (digits == 0 || at + 1 != text.size()) {
    error = "'" + text + "' is not a time: " + Forms;
    return false;
  }
  int64_t unit = 0;
  switch (text[at]) {
    case 's':
      unit = Second;
      break;
    case 'm':
      unit = 60 * Second;
      break;
    case 'h':
      unit = 3600 * Second;
      break;
    case 'd':
      unit = 86400 * Second;
      break;
    default:
      error = "'" + text + "' is not a time: " + Forms;
      return false;
  }
  us = nowUs - count * unit;
  return true;
}

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar, and back: the C
// library's gmtime_r and timegm are not on every platform the service builds for.
int64_t DaysFromCivil(int64_t year, int64_t month, int64_t day) {
  year -= month <= 2 ? 1 : 0;
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const int64_t yearOfEra = year - era * 400;
  const int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + dayOfEra - 719468;
}

void CivilFromDays(int64_t days, int64_t& year, int64_t& month, int64_t& day) {
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const int64_t dayOfEra = days - era * 146097;
  const int64_t yearOfEra =
      (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const int64_t monthIndex = (5 * dayOfYear + 2) / 153;
  day = dayOfYear - (153 * monthIndex + 2) / 5 + 1;
  month = monthIndex + (monthIndex < 10 ? 3 : -9);
  year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
}

}  // namespace

int64_t WallClockUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string TimeText(int64_t us) {
  int64_t seconds = us / Second;
  int64_t fraction = us % Second;
  if (fraction < 0) {
    fraction += Second;
    seconds -= 1;
  }
  int64_t days = seconds / 86400;
  int64_t ofDay = seconds % 86400;
  if (ofDay < 0) {
    ofDay += 86400;
    days -= 1;
  }
  int64_t year = 0, month = 0, day = 0;
  CivilFromDays(days, year, month, day);
  std::tm utc{};
  utc.tm_year = static_cast<int>(year - 1900);
  utc.tm_mon = static_cast<int>(month - 1);
  utc.tm_mday = static_cast<int>(day);
  utc.tm_hour = static_cast<int>(ofDay / 3600);
  utc.tm_min = static_cast<int>(ofDay % 3600 / 60);
  utc.tm_sec = static_cast<int>(ofDay % 60);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                static_cast<long long>(fraction));
  return text;
}

bool ParseTime(const std::string& text, int64_t nowUs, int64_t& us, std::string& error) {
  if (text == "now") {
    us = nowUs;
    return true;
  }
  if (!text.empty() && text[0] == '-') return Relative(text, nowUs, us, error);
  const std::string bad = "'" + text + "' is not a time: " + Forms;
  std::size_t at = 0;
  int64_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!Digits(text, at, 4, year) || !Expect(text, at, '-') || !Digits(text, at, 2, month) ||
      !Expect(text, at, '-') || !Digits(text, at, 2, day)) {
    error = bad;
    return false;
  }
  if (at >= text.size() || (text[at] != 'T' && text[at] != 't' && text[at] != ' ') ||
      !Digits(text, ++at, 2, hour) || !Expect(text, at, ':') || !Digits(text, at, 2, minute)) {
    error = bad;
    return false;
  }
  if (at < text.size() && text[at] == ':' && !Digits(text, ++at, 2, second)) {
    error = bad;
    return false;
  }
  int64_t fraction = 0;
  if (at < text.size() && (text[at] == '.' || text[at] == ',')) {
    ++at;
    int64_t scale = Second;
    std::size_t digits = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      if (++digits > 6) {
        error = "'" + text + "': at most six digits of a second (microseconds)";
        return false;
      }
      scale /= 10;
      fraction += (text[at++] - '0') * scale;
    }
    if (digits == 0) {
      error = bad;
      return false;
    }
  }
  int64_t offset = 0;
  if (at < text.size() && (text[at] == 'Z' || text[at] == 'z')) {
    ++at;
  } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
    const int64_t sign = text[at++] == '-' ? -1 : 1;
    int64_t oh = 0, om = 0;
    if (!Digits(text, at, 2, oh)) {
      error = bad;
      return false;
    }
    if (at < text.size() && text[at] == ':') ++at;
    if (!Digits(text, at, 2, om) || oh > 23 || om > 59) {
      error = bad;
      return false;
    }
    offset = sign * (oh * 3600 + om * 60);
  } else if (at == text.size()) {
    error = "'" + text + "' names no zone: add Z for UTC or an offset such as +01:00";
    return false;
  }
  if (at != text.size()) {
    error = bad;
    return false;
  }
  static const int MonthDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (year < 1970 || year > LatestYear || month < 1 || month > 12 || day < 1 ||
      day > MonthDays[month - 1] || (month == 2 && day == 29 && !leap) || hour > 23 ||
      minute > 59 || second > 60) {
    error = "'" + text + "' is no such time";
    return false;
  }
  const int64_t seconds =
      DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset;
  us = seconds * Second + fraction;
  return true;
}

}  // namespace tolvard
