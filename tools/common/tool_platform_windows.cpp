// SPDX-License-Identifier: MIT
// The tools' operating-system calls on Windows.
#include <windows.h>

#include "tool_platform.h"

namespace toolplatform {

namespace {

volatile LONG interrupted = 0;
HANDLE interruptEvent = nullptr;  // manual reset: set by the first interrupt, never reset

// How long a closing console, a log-off or a shut-down waits for the program to close the
// port: Windows ends the process as soon as the handler returns from one of those.
constexpr DWORD CloseGraceMs = 3000;

// Runs on a thread of its own that Windows starts for each console event.
BOOL WINAPI OnConsoleEvent(DWORD event) {
  InterlockedExchange(&interrupted, 1);
  if (interruptEvent != nullptr) SetEvent(interruptEvent);
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) Sleep(CloseGraceMs);
  return TRUE;
}

}  // namespace

int LastOpenError() { return static_cast<int>(GetLastError()); }

void ClearOpenError() { SetLastError(ERROR_SUCCESS); }

OpenFailure ClassifyOpenError(int error) {
  if (error == ERROR_FILE_NOT_FOUND) return OpenFailure::NotFound;
  if (error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION) return OpenFailure::InUse;
  return OpenFailure::Other;
}

std::string OpenErrorText(int error) {
  char text[256];
  const DWORD length =
      FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                     static_cast<DWORD>(error), 0, text, sizeof text, nullptr);
  std::string words(text, length < sizeof text ? length : 0);
  while (!words.empty() && (words.back() == '\n' || words.back() == '\r' || words.back() == '.')) {
    words.pop_back();
  }
  return words.empty() ? "Windows error " + std::to_string(error) : words;
}

bool UtcTime(std::time_t seconds, std::tm& utc) { return gmtime_s(&utc, &seconds) == 0; }

void CatchInterrupts() {
  if (interruptEvent == nullptr) interruptEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

bool Interrupted() { return InterlockedCompareExchange(&interrupted, 0, 0) != 0; }

bool WaitUnlessInterrupted(uint32_t milliseconds) {
  if (interruptEvent == nullptr) {
    Sleep(milliseconds);
    return true;
  }
  const DWORD waited = WaitForSingleObject(interruptEvent, milliseconds);
  if (waited == WAIT_TIMEOUT) return true;
  if (waited == WAIT_OBJECT_0) return false;
  Sleep(milliseconds);
  return !Interrupted();
}

}  // namespace toolplatform
