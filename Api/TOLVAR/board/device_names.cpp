// SPDX-License-Identifier: MIT
#include "device_names.h"

namespace {
constexpr std::size_t MaxNameLength = 64;

bool IsNameCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-' || c == '.';
}
}  // namespace

bool IsPlainDeviceName(const std::string& name) {
  if (name.empty() || name.size() > MaxNameLength) return false;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    const std::string component = name.substr(start, end - start);
    if (component.empty() || component == "." || component == "..") return false;
    for (char c : component) {
      if (!IsNameCharacter(c)) return false;
    }
    start = end + 1;
  }
  return true;
}

bool IsPseudoTerminalName(const std::string& name) {
  constexpr std::size_t PrefixLength = 4;  // "pts/"
  if (name.size() <= PrefixLength || name.size() > PrefixLength + 9 ||
      name.compare(0, PrefixLength, "pts/") != 0) {
    return false;
  }
  for (std::size_t i = PrefixLength; i < name.size(); ++i) {
    if (name[i] < '0' || name[i] > '9') return false;
  }
  return true;
}

bool PlainDeviceNameFromWide(const wchar_t* wide, std::string& narrow) {
  narrow.clear();
  for (std::size_t i = 0; wide[i] != L'\0'; ++i) {
    if (i >= MaxNameLength || wide[i] < 0 || wide[i] > 127) return false;
    narrow.push_back(static_cast<char>(wide[i]));
  }
  return IsPlainDeviceName(narrow);
}
