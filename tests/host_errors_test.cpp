// SPDX-License-Identifier: MIT
// What a Linux caller reads in errno after the host layer met a system error: the translation
// into the Windows error and back, as OpenRudo's callers rely on it.
#include "platform/host/host_errors.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "platform/host/host_api.h"

namespace {

TEST(HostErrors, SystemErrorsReachTheCallerAsTheirWindowsErrorAndItsErrno) {
  const struct {
    int systemError;
    DWORD windowsError;
    int callerErrno;
  } cases[] = {
      {ENOENT, ERROR_FILE_NOT_FOUND, ENOENT},
      {ENODEV, ERROR_FILE_NOT_FOUND, ENOENT},
      {ENXIO, ERROR_FILE_NOT_FOUND, ENOENT},
      {ELOOP, ERROR_FILE_NOT_FOUND, ENOENT},
      // Held by another process, by its lock or as exclusive, or not ours to open: "in use",
      // one value on every path.
      {EWOULDBLOCK, ERROR_ACCESS_DENIED, EACCES},
      {EBUSY, ERROR_ACCESS_DENIED, EACCES},
      {EACCES, ERROR_ACCESS_DENIED, EACCES},
      {EPERM, ERROR_ACCESS_DENIED, EACCES},
      {ENOMEM, ERROR_NOT_ENOUGH_MEMORY, ENOMEM},
      {EINVAL, ERROR_INVALID_PARAMETER, EINVAL},
      {EIO, ERROR_GEN_FAILURE, EIO},
      {ENOSPC, ERROR_GEN_FAILURE, EIO},
  };
  for (const auto& c : cases) {
    const DWORD windowsError = ErrorFromErrno(c.systemError);
    EXPECT_EQ(windowsError, c.windowsError) << c.systemError;
    errno = 0;
    SetLastError(windowsError);
    EXPECT_EQ(GetLastError(), c.windowsError) << c.systemError;
    EXPECT_EQ(errno, c.callerErrno) << c.systemError;
  }
  SetLastError(ERROR_SUCCESS);
  EXPECT_EQ(errno, 0);
  SetLastError(ERROR_INVALID_HANDLE);
  EXPECT_EQ(errno, EBADF);
  SetLastError(ERROR_BUSY);  // the library's own lock, held by other threads of the process
  EXPECT_EQ(errno, EBUSY);
}

}  // namespace
