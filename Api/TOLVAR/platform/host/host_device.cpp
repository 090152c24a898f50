// SPDX-License-Identifier: MIT
#include "host_device.h"

#include <cstring>

std::vector<unsigned char> HostMultiStringProperty(const std::vector<std::wstring>& strings) {
  std::wstring joined;
  for (const std::wstring& s : strings) {
    joined += s;
    joined.push_back(L'\0');
  }
  joined.push_back(L'\0');
  std::vector<unsigned char> bytes(joined.size() * sizeof(wchar_t));
  std::memcpy(bytes.data(), joined.data(), bytes.size());
  return bytes;
}

std::vector<unsigned char> HostStringProperty(const std::wstring& text) {
  std::vector<unsigned char> bytes((text.size() + 1) * sizeof(wchar_t));
  std::memcpy(bytes.data(), text.c_str(), bytes.size());
  return bytes;
}

std::wstring Widen(const std::string& text) {
  std::wstring wide;
  wide.reserve(text.size());
  for (char c : text) wide.push_back(static_cast<wchar_t>(static_cast<unsigned char>(c)));
  return wide;
}
