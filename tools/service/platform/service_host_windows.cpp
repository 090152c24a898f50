// SPDX-License-Identifier: MIT
// tolvard.exe and the system: Ctrl+C, Ctrl+Break and the console closing ask it to stop; two
// named events, which "tolvard.exe stop" and "tolvard.exe reload" set, ask it to stop or to read
// its configuration again (as SIGTERM and SIGHUP do on Linux). The events admit SYSTEM,
// Administrators and the service's own user only.
#include <winsock2.h>
// before windows.h, which would bring the older winsock.h
#include <windows.h>

#include <cstdio>
#include <cstring>

#include "private_file.h"
#include "service_host.h"
#include "service_log.h"

namespace tolvard::host {

namespace {

constexpr const wchar_t* StopEventName = L"Global\\tolvard-stop";
constexpr const wchar_t* ReloadEventName = L"Global\\tolvard-reload";
// How long a closing console waits for the boards to be closed: Windows ends the process as
// soon as the handler returns from that event.
constexpr DWORD CloseGraceMs = 5000;

HANDLE stopEvent = nullptr;     // auto reset: one request per setting
HANDLE reloadEvent = nullptr;   // auto reset
HANDLE stoppedEvent = nullptr;  // manual reset: set once the boards are closed
volatile LONG consoleStop = 0;  // what asked, for the log: 1 Ctrl+C, 2 Ctrl+Break, 3 close

BOOL WINAPI OnConsoleEvent(DWORD event) {
  const LONG what = event == CTRL_C_EVENT ? 1 : event == CTRL_BREAK_EVENT ? 2 : 3;
  InterlockedExchange(&consoleStop, what);
  SetEvent(stopEvent);
  if (what == 3) WaitForSingleObject(stoppedEvent, CloseGraceMs);
  return TRUE;
}

// Sets the named event of a running tolvard.exe.
int Signal(const wchar_t* name, const char* verb) {
  HANDLE event = OpenEventW(EVENT_MODIFY_STATE, FALSE, name);
  if (event == nullptr) {
    const DWORD error = GetLastError();
    std::fprintf(stderr, "tolvard %s: %s\n", verb,
                 error == ERROR_FILE_NOT_FOUND ? "no tolvard.exe is running"
                 : error == ERROR_ACCESS_DENIED
                     ? "not permitted (the service's own user or an administrator may do it)"
                     : "cannot reach the running tolvard.exe");
    return 1;
  }
  const bool set = SetEvent(event) != 0;
  CloseHandle(event);
  return set ? 0 : 1;
}

}  // namespace

bool RunVerb(int argc, char** argv, int& status) {
  if (argc != 2) return false;
  if (std::strcmp(argv[1], "stop") == 0) {
    status = Signal(StopEventName, "stop");
    return true;
  }
  if (std::strcmp(argv[1], "reload") == 0) {
    status = Signal(ReloadEventName, "reload");
    return true;
  }
  return false;
}

bool Prepare(std::string& error) {
  winsvc::PrivateAccess access;
  if (!access.Ready(error)) return false;
  stopEvent = CreateEventW(access.Attributes(), FALSE, FALSE, StopEventName);
  const bool taken = stopEvent != nullptr && GetLastError() == ERROR_ALREADY_EXISTS;
  reloadEvent = CreateEventW(access.Attributes(), FALSE, FALSE, ReloadEventName);
  stoppedEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (stopEvent == nullptr || reloadEvent == nullptr || stoppedEvent == nullptr) {
    error =
        "cannot make the stop and reload events (is another tolvard.exe running as "
        "another user?)";
    return false;
  }
  if (taken) {
    error = "another tolvard.exe is running";
    return false;
  }
  SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
  return true;
}

Request Next(std::string& why) {
  const HANDLE events[2] = {stopEvent, reloadEvent};
  for (;;) {
    const DWORD woken = WaitForMultipleObjects(2, events, FALSE, 1000);
    if (woken == WAIT_OBJECT_0 + 1) {
      why = "tolvard reload";
      return Request::Reload;
    }
    if (woken == WAIT_OBJECT_0) {
      const LONG what = InterlockedCompareExchange(&consoleStop, 0, 0);
      why = what == 1   ? "Ctrl+C"
            : what == 2 ? "Ctrl+Break"
            : what == 3 ? "the console closed"
                        : "tolvard stop";
      return Request::Stop;
    }
    if (woken == WAIT_FAILED) Sleep(1000);  // never spins
  }
}

void Ready() {}
void Reloading() {}
void Stopping() {}
void Stopped() {
  if (stoppedEvent != nullptr) SetEvent(stoppedEvent);
}

}  // namespace tolvard::host
