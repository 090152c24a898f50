// SPDX-License-Identifier: MIT
#include "windows_text.h"

#include <winsock2.h>
// before windows.h, which would bring the older winsock.h
#include <windows.h>

#include "tool_platform.h"

namespace winsvc {

std::wstring Widen(const std::string& text) {
  if (text.empty()) return std::wstring();
  const int size = static_cast<int>(text.size());
  const int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
  if (length <= 0) return std::wstring();
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), size, &wide[0], length);
  return wide;
}

std::string LastErrorText() {
  return toolplatform::OpenErrorText(static_cast<int>(GetLastError()));
}

}  // namespace winsvc
