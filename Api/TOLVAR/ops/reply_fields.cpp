// SPDX-License-Identifier: MIT
#include "reply_fields.h"

#include <climits>
#include <cstring>
#include <cwchar>

#include "../TOLVAR.h"
#include "../link/reply_lines.h"

namespace {

std::size_t LineLength(const char* line) { return strnlen(line, ReplyLineCapacity - 1); }

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsFormatSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Narrow to wide under the current locale, at most capacity characters with the terminator.
// False and destination emptied when the bytes do not convert or do not fit.
bool ConvertField(const char* field, wchar_t* destination, std::size_t capacity) {
  std::mbstate_t state{};
  const char* source = field;
  const std::size_t converted = std::mbsrtowcs(destination, &source, capacity, &state);
  if (converted == static_cast<std::size_t>(-1) || source != nullptr) {
    destination[0] = L'\0';
    return false;
  }
  return true;
}

}  // namespace

HexField ReadHexField(const char* line, std::size_t from, uint32_t& value, std::size_t& equalsAt) {
  const std::size_t length = LineLength(line);
  for (std::size_t at = from; at + 3 <= length; ++at) {
    if (line[at] != '=' || line[at + 1] != '0' || line[at + 2] != 'x') continue;
    equalsAt = at;
    uint32_t read = 0;
    std::size_t digits = 0;
    for (std::size_t i = at + 3; i < length && HexDigitValue(line[i]) >= 0; ++i, ++digits) {
      read = (read << 4) | static_cast<uint32_t>(HexDigitValue(line[i]));  // wraps modulo 2^32
    }
    if (digits == 0) return HexField::NoDigits;
    value = read;
    return HexField::Found;
  }
  return HexField::Missing;
}

bool ReadCount(const char* line, int32_t& count) {
  const std::size_t length = LineLength(line);
  std::size_t i = 0;
  while (i < length && IsFormatSpace(line[i])) ++i;
  bool negative = false;
  if (i < length && (line[i] == '+' || line[i] == '-')) negative = line[i++] == '-';
  const long long limit = negative ? -static_cast<long long>(INT32_MIN) : INT32_MAX;
  long long magnitude = 0;
  std::size_t digits = 0;
  for (; i < length && line[i] >= '0' && line[i] <= '9'; ++i, ++digits) {
    magnitude = magnitude * 10 + (line[i] - '0');
    if (magnitude > limit) return false;
  }
  if (digits == 0) return false;
  count = static_cast<int32_t>(negative ? -magnitude : magnitude);
  return true;
}

int32_t ReadVersionFields(const char* line, wchar_t* version, wchar_t* detail) {
  const char* firstColon = static_cast<const char*>(std::memchr(line, ':', LineLength(line)));
  if (firstColon == nullptr) return ResultBadReply;
  char work[ReplyLineCapacity];
  std::memset(work, 0, sizeof work);
  const char* rest = firstColon + 1;
  std::memcpy(work, rest, strnlen(rest, sizeof work - 1));
  char* comma = std::strchr(work, ',');
  if (comma == nullptr) return ResultBadReply;
  *comma = '\0';
  if (!ConvertField(work, version, VersionFieldCapacity)) return ResultBadReply;
  const char* secondColon = std::strchr(comma + 1, ':');
  if (secondColon == nullptr) return ResultBadReply;
  if (!ConvertField(secondColon + 1, detail, VersionFieldCapacity)) {
    version[0] = L'\0';
    return ResultBadReply;
  }
  return ResultOk;
}
