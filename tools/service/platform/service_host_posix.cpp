// SPDX-License-Identifier: MIT
#include <signal.h>
#include <systemd/sd-daemon.h>

#include <ctime>

#include "service_host.h"

namespace tolvard::host {

namespace {

sigset_t signals;

}  // namespace

bool RunVerb(int, char**, int&) { return false; }

bool Prepare(std::string&) {
  // Every thread started from here on leaves these signals to the wait in Next().
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);
  // A file-size limit makes the history's writes fail, to be logged; it must not end the
  // service.
  signal(SIGXFSZ, SIG_IGN);
  return true;
}

Request Next(std::string& why) {
  uint64_t watchdogUsec = 0;
  const bool watchdog = sd_watchdog_enabled(0, &watchdogUsec) > 0 && watchdogUsec > 0;
  for (;;) {
    if (watchdog) sd_notify(0, "WATCHDOG=1");
    // Woken by a signal, or in time for the next watchdog ping (half its interval).
    const uint64_t waitUsec = watchdog ? watchdogUsec / 2 : 1000000;
    timespec wait{static_cast<time_t>(waitUsec / 1000000),
                  static_cast<long>((waitUsec % 1000000) * 1000)};
    const int received = sigtimedwait(&signals, nullptr, &wait);
    if (received < 0) continue;  // the wait ran out (or was interrupted)
    if (received == SIGHUP) {
      why = "SIGHUP";
      return Request::Reload;
    }
    why = received == SIGTERM ? "SIGTERM" : "SIGINT";
    return Request::Stop;
  }
}

void Ready() { sd_notify(0, "READY=1"); }
void Reloading() { sd_notify(0, "RELOADING=1"); }
void Stopping() { sd_notify(0, "STOPPING=1"); }
void Stopped() {}

}  // namespace tolvard::host
