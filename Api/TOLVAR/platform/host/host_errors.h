// SPDX-License-Identifier: MIT
// The one translation between the system's errno values and the Windows errors the library
// reads, both ways. A Linux caller of the library cannot ask for the last error, so every
// SetLastError puts the matching errno beside it.
#pragma once

#include "win_types.h"

// The Windows error a failed system call stands for. A port held by another process (its lock
// taken, EWOULDBLOCK; kept exclusive, EBUSY) and a port the user may not open (EACCES, EPERM)
// are both ERROR_ACCESS_DENIED, as Windows reports either.
DWORD ErrorFromErrno(int error);

// The errno a Linux caller reads for a Windows error. ERROR_ACCESS_DENIED reads as EACCES,
// which callers take to mean the port is in use: so EBUSY never reaches them, and they can
// rely on one value for "in use" on every path.
int ErrnoFromError(DWORD error);
