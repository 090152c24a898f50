// SPDX-License-Identifier: MIT
// Critical sections, sleeping and the last error.
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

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

namespace {

// The finest timer slack a thread can ask for. Zero would mean "the default" to the kernel.
constexpr unsigned long FinestTimerSlackNs = 1;

// The calling thread's timer slack at its finest for as long as this object lives, and the
// thread's own value back once it goes. The kernel lets a sleeping thread's timer fire up to
// its slack late (50 us unless the thread chose otherwise), and the library sleeps 1 ms at a
// time, so the slack would add about 5% to every wait; a caller's own choice of slack is its
// business again as soon as the wait is over. Changes nothing should the kernel refuse.
class FinestTimerSlack {
 public:
  // Asked by the system call itself: prctl() hands back an int, which would cut short a
  // slack of more than about 2 s, and the value put back must be the caller's own.
  FinestTimerSlack() : callers_(syscall(SYS_prctl, PR_GET_TIMERSLACK, 0, 0, 0, 0)) {
    if (callers_ > 0 && static_cast<unsigned long>(callers_) != FinestTimerSlackNs) {
      changed_ = prctl(PR_SET_TIMERSLACK, FinestTimerSlackNs, 0, 0, 0) == 0;
    }
  }
  ~FinestTimerSlack() {
    if (changed_) prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(callers_), 0, 0, 0);
  }
  FinestTimerSlack(const FinestTimerSlack&) = delete;
  FinestTimerSlack& operator=(const FinestTimerSlack&) = delete;

 private:
  long callers_;  // the caller's slack in nanoseconds, or -1 when the kernel refused to say
  bool changed_ = false;
};

}  // namespace

void Sleep(DWORD milliseconds) {
  HostCountCall(HostCall::Sleep);
  const int callersError = errno;  // the last error's errno stays as the caller left it
  {
    const FinestTimerSlack slack;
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
  errno = callersError;
}

DWORD GetLastError() { return lastError; }

// A Linux caller cannot ask for the last error, so it goes into errno as well: ENOENT when no
// board was found, EACCES when the port is in use, and so on.
void SetLastError(DWORD error) {
  lastError = error;
  errno = ErrnoFromError(error);
}
