// SPDX-License-Identifier: MIT
// On Windows a file is kept private by its access list, which the one who puts the secret there
// sets (README.txt says how); what is checked here is that the name is a file, not a pipe, a
// device or a folder put in its place.
#include <windows.h>

#include <cstring>

#include "secret_file.h"
#include "tool_platform.h"

namespace {

std::wstring WidePath(const std::string& path) {
  const int length = MultiByteToWideChar(CP_UTF8, 0, path.c_str(), -1, nullptr, 0);
  if (length <= 0) return std::wstring();
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, path.c_str(), -1, &wide[0], length);
  wide.pop_back();  // the NUL
  return wide;
}

// Closes the handle on every way out.
struct Handle {
  HANDLE handle;
  ~Handle() {
    if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  }
};

std::string LastWords() { return toolplatform::OpenErrorText(static_cast<int>(GetLastError())); }

}  // namespace

std::string ReadSecretFile(const std::string& what, const std::string& path) {
  const std::string named = "the " + what + " " + path;
  Handle file{CreateFileW(WidePath(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)};
  if (file.handle == INVALID_HANDLE_VALUE) {
    throw SecretFileError{"cannot read " + named + ": " + LastWords()};
  }
  // Checked on the open file, so the file judged is the file read.
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileType(file.handle) != FILE_TYPE_DISK ||
      !GetFileInformationByHandle(file.handle, &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    throw SecretFileError{named + " is not a regular file"};
  }
  std::string line;
  char bytes[512];
  for (;;) {
    DWORD count = 0;
    if (!ReadFile(file.handle, bytes, sizeof bytes, &count, nullptr)) {
      throw SecretFileError{"cannot read " + named + ": " + LastWords()};
    }
    if (count == 0) break;
    const char* end = static_cast<const char*>(std::memchr(bytes, '\n', count));
    line.append(bytes, end != nullptr ? static_cast<std::size_t>(end - bytes) : count);
    if (line.size() > MostSecretLine) throw SecretFileError{named + " has an overlong line"};
    if (end != nullptr) break;
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}
