// SPDX-License-Identifier: MIT
// The frame every board operation shares once its arguments are checked: take SessionLock,
// run one transaction, read the data line while the lock is still held, release it once.
#pragma once

#include "../link/session.h"
#include "../link/transaction.h"

// readDataLine(const char* line) -> result; called only after the transaction succeeded.
template <typename ReadDataLine>
int32_t RunQuery(HANDLE handle, const wchar_t* commandWord, const wchar_t* parameter,
                 ReadDataLine readDataLine) {
  if (!AcquireSessionLock()) return ResultBusy;
  int32_t result = SendCommand(handle, commandWord, parameter, 1);
  if (result == ResultOk) result = readDataLine(SessionBuffers.ReplyLines[DataLine]);
  ReleaseSessionLock();
  return result;
}

inline int32_t RunSetting(HANDLE handle, const wchar_t* commandWord, const wchar_t* parameter) {
  if (!AcquireSessionLock()) return ResultBusy;
  const int32_t result = SendCommand(handle, commandWord, parameter, 0);
  ReleaseSessionLock();
  return result;
}
