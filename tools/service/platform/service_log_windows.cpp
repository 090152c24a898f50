// SPDX-License-Identifier: MIT
// tolvard's log on Windows: one line per message, "tolvard: error: ..." (or warning:), on
// standard error while it runs in a console, and appended to the file that SetLogFile names
// (%ProgramData%\TOLVAR\tolvard.log when it runs as a service, which has no console).
#include <winsock2.h>
// before windows.h, which would bring the older winsock.h
#include <windows.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "log_file.h"
#include "service_log.h"
#include "windows_text.h"

namespace tolvard {

namespace {

HANDLE logFile = INVALID_HANDLE_VALUE;

}  // namespace

bool SetLogFile(const std::string& path, std::string& error) {
  const HANDLE file =
      CreateFileW(winsvc::Widen(path).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    error = path + ": " + winsvc::LastErrorText();
    return false;
  }
  logFile = file;  // kept open to the end of the process
  return true;
}

void Log(LogLevel level, const char* format, ...) {
  const char* prefix = level == LogLevel::Error     ? "error: "
                       : level == LogLevel::Warning ? "warning: "
                                                    : "";
  char line[1100];
  int used = 0;
  if (logFile != INVALID_HANDLE_VALUE) {
    SYSTEMTIME now{};
    GetLocalTime(&now);
    used =
        std::snprintf(line, sizeof line, "%04u-%02u-%02u %02u:%02u:%02u.%03u ", now.wYear,
                      now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond, now.wMilliseconds);
  }
  used += std::snprintf(line + used, sizeof line - static_cast<std::size_t>(used), "tolvard: %s",
                        prefix);
  va_list args;
  va_start(args, format);
  std::vsnprintf(line + used, sizeof line - static_cast<std::size_t>(used) - 2, format, args);
  va_end(args);
  std::size_t length = std::strlen(line);
  line[length++] = '\r';
  line[length++] = '\n';
  // One write per line, so lines of different threads never interleave.
  DWORD written = 0;
  const HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
  if (error != nullptr && error != INVALID_HANDLE_VALUE) {
    WriteFile(error, line, static_cast<DWORD>(length), &written, nullptr);
  }
  if (logFile != INVALID_HANDLE_VALUE) {
    WriteFile(logFile, line, static_cast<DWORD>(length), &written, nullptr);
  }
}

}  // namespace tolvard
