// SPDX-License-Identifier: MIT
// OpenRudo and CloseRudo.
#include "port_open.h"

#include <cstring>
#include <cwchar>

#include "../board/board_units.h"
#include "discovery.h"
#include "pending_closes.h"

namespace {

DCB BoardLineSettings() {
  DCB dcb;
  std::memset(&dcb, 0, sizeof dcb);
  dcb.DCBlength = sizeof(DCB);
  dcb.BaudRate = 115200;
  dcb.fBinary = 1;
  dcb.fDtrControl = DTR_CONTROL_DISABLE;
  dcb.fRtsControl = RTS_CONTROL_DISABLE;
  dcb.XonLim = 2;
  dcb.XoffLim = 4;
  dcb.ByteSize = 8;
  dcb.Parity = NOPARITY;
  dcb.StopBits = ONESTOPBIT;
  dcb.XonChar = 0x13;
  dcb.XoffChar = 0x19;
  return dcb;
}

// Ends a failed OpenRudo: lets go of the lock if held, then leaves the reason as the last
// error. Set after letting go, since closes carried out on the way out may change it.
HANDLE FailOpen(DWORD error, bool locked) {
  if (locked) ReleaseSessionLock();
  SetLastError(error);
  return INVALID_HANDLE_VALUE;
}

}  // namespace

uint32_t ConfigurePort(HANDLE handle) {
  if (!IsValidHandle(handle)) return ConfigureInvalidHandle;
  uint32_t result = 0;
  COMMTIMEOUTS timeouts;
  std::memset(&timeouts, 0, sizeof timeouts);  // no read time-outs: reads wait for every byte
  timeouts.WriteTotalTimeoutConstant = WriteTotalTimeoutMs;
  DCB dcb = BoardLineSettings();
  if (!SetCommMask(handle, 0)) result |= ConfigureMaskOrTimeoutsFailed;
  if (!SetCommTimeouts(handle, &timeouts)) result |= ConfigureMaskOrTimeoutsFailed;
  if (!SetCommState(handle, &dcb)) result |= ConfigureStateFailed;
  return result;
}

extern "C" TOLVAR_API TolvarHandle TOLVAR_CALL OpenRudo(int32_t unit) {
  if (FindBoardUnit(unit) == nullptr) return INVALID_HANDLE_VALUE;
  wchar_t path[DevicePathCapacity];
  std::wmemset(path, L'\0', DevicePathCapacity);
  bool locked = false;
  HANDLE handle = INVALID_HANDLE_VALUE;
  // The lock, the search and the open all count toward the same attempts; the tries at the
  // lock keep their place in line from one attempt to the next.
  SessionLockWaiter waiter;
  ShortWaits waits;
  for (int attempt = 0; attempt < OpenAttempts && handle == INVALID_HANDLE_VALUE; ++attempt) {
    if (!locked) {
      locked = TryEnterSessionLock(waiter);
      if (!locked) {
        waits.Wait(1);
        continue;
      }
    }
    if (!FindBoardPort(unit, path)) {
      waits.Wait(1);
      SetLastError(ERROR_FILE_NOT_FOUND);
      continue;
    }
    handle = CreateFileW(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE) waits.Wait(1);  // the open's own error stays the last error
  }
  if (handle == INVALID_HANDLE_VALUE) {
    // Never obtained: other threads of this process held the lock throughout.
    return FailOpen(locked ? GetLastError() : ERROR_BUSY, locked);
  }
  if (!AllocateSessionBuffers()) {
    CloseHandle(handle);
    return FailOpen(ERROR_NOT_ENOUGH_MEMORY, true);
  }
  if (ConfigurePort(handle) != 0) {
    const DWORD error = GetLastError();  // the failed setting's own reason
    CloseRudo(handle);  // takes SessionLock again within this hold and leaves it once
    return FailOpen(error == ERROR_SUCCESS ? ERROR_GEN_FAILURE : error, true);
  }
  ReleaseSessionLock();
  return handle;
}

extern "C" TOLVAR_API void TOLVAR_CALL CloseRudo(TolvarHandle handle) {
  if (!IsValidHandle(handle)) {
    if (AcquireSessionLock()) ReleaseSessionLock();
    return;
  }
  // Recorded before the tries: should they all fail, the caller holding the lock carries
  // the close out as it lets go, once its transaction is done, and nothing is lost.
  const bool queued = QueuePendingClose(handle);
  if (!AcquireSessionLock()) return;
  if (!queued) CloseSessionPort(handle);
  RunPendingCloses();  // within OpenRudo's hold the entry above did not run them
  ReleaseSessionLock();
}
