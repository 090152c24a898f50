// SPDX-License-Identifier: MIT
// Critical sections, sleeping and the last error.
#include <cerrno>
#include <ctime>

#include "host_api.h"
#include "host_calls.h"
#include "host_errors.h"

namespace {
thread_local DWORD lastError = ERROR_SUCCESS;
}

void InitializeCriticalSection(LPCRITICAL_SECTION section) {
  pthread_mutexattr_t attributes;
  pthread_mutexattr_init(&attributes);
  pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(&section->mutex, &attributes);
  pthread_mutexattr_destroy(&attributes);
}

void DeleteCriticalSection(LPCRITICAL_SECTION section) { pthread_mutex_destroy(&section->mutex); }

BOOL TryEnterCriticalSection(LPCRITICAL_SECTION section) {
  // A failure here stands for another owner; like the real call it leaves no error.
  DWORD ignored = ERROR_SUCCESS;
  if (HostCallFails(HostCall::TryEnterCriticalSection, ignored)) return FALSE;
  return pthread_mutex_trylock(&section->mutex) == 0 ? TRUE : FALSE;
}

void LeaveCriticalSection(LPCRITICAL_SECTION section) { pthread_mutex_unlock(&section->mutex); }

void Sleep(DWORD milliseconds) {
  HostCountCall(HostCall::Sleep);
  // An absolute deadline, so a signal that interrupts the sleep never shortens it.
  timespec deadline{};
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += static_cast<time_t>(milliseconds / 1000);
  deadline.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  }
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
  }
}

DWORD GetLastError() { return lastError; }

// A Linux caller cannot ask for the last error, so it goes into errno as well: ENOENT when no
// board was found, EACCES when the port is in use, and so on.
void SetLastError(DWORD error) {
  lastError = error;
  errno = ErrnoFromError(error);
}
