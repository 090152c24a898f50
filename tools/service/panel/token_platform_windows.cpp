// SPDX-License-Identifier: MIT
#include <winsock2.h>
// before windows.h, which would bring the older winsock.h
#include <windows.h>
// after windows.h
#include <bcrypt.h>

#include "panel_token.h"
#include "private_file.h"
#include "token_platform.h"
#include "windows_text.h"

namespace panel {

bool FillRandom(unsigned char* bytes, std::size_t size, std::string& why) {
  const NTSTATUS status =
      BCryptGenRandom(nullptr, bytes, static_cast<ULONG>(size), BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  if (status != 0) {
    why = "BCryptGenRandom failed (status " + std::to_string(static_cast<long>(status)) + ")";
    return false;
  }
  return true;
}

TokenFile::TokenFile(const std::string& directory, int port, const std::string& token) {
  winsvc::PrivateAccess access;
  std::string why;
  if (!access.Ready(why)) throw TokenError{why + WhatToDo};
  if (!CreateDirectoryW(winsvc::Widen(directory).c_str(), access.Attributes()) &&
      GetLastError() != ERROR_ALREADY_EXISTS) {
    throw TokenError{directory + ": " + winsvc::LastErrorText() + WhatToDo};
  }
  path_ = directory + "\\panel-" + std::to_string(port) + ".token";
  // One left by a service that was killed is replaced; the new one has the private list.
  DeleteFileW(winsvc::Widen(path_).c_str());
  HANDLE file = CreateFileW(winsvc::Widen(path_).c_str(), GENERIC_WRITE, 0, access.Attributes(),
                            CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    throw TokenError{"token file " + path_ + ": " + winsvc::LastErrorText() + WhatToDo};
  }
  const std::string line = token + "\n";
  DWORD written = 0;
  const bool whole =
      WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &written, nullptr) &&
      written == line.size();
  const std::string failure = whole ? "" : winsvc::LastErrorText();
  if (!CloseHandle(file) || !whole) {
    DeleteFileW(winsvc::Widen(path_).c_str());
    throw TokenError{"token file " + path_ + ": " +
                     (failure.empty() ? winsvc::LastErrorText() : failure)};
  }
}

TokenFile::~TokenFile() { DeleteFileW(winsvc::Widen(path_).c_str()); }

}  // namespace panel
