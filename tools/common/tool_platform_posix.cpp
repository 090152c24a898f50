// SPDX-License-Identifier: MIT
// The tools' operating-system calls on Linux.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <thread>

#include "tool_platform.h"

namespace toolplatform {

namespace {

volatile std::sig_atomic_t interrupted = 0;

void OnInterrupt(int) { interrupted = 1; }

// Longest single sleep of a wait: how late an interrupt may be noticed.
constexpr uint32_t WaitSliceMs = 20;

}  // namespace

int LastOpenError() { return errno; }

void ClearOpenError() { errno = 0; }

OpenFailure ClassifyOpenError(int error) {
  if (error == ENOENT) return OpenFailure::NotFound;
  // The library reports a port in use, or one not permitted, as EACCES and never as EBUSY.
  if (error == EACCES) return OpenFailure::InUse;
  return OpenFailure::Other;
}

std::string OpenErrorText(int error) { return std::strerror(error); }

bool UtcTime(std::time_t seconds, std::tm& utc) { return gmtime_r(&seconds, &utc) != nullptr; }

void CatchInterrupts() {
  struct sigaction action {};
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

bool Interrupted() { return interrupted != 0; }

bool WaitUnlessInterrupted(uint32_t milliseconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  while (!interrupted) {
    const auto left = end - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return true;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
        left, std::chrono::milliseconds(WaitSliceMs)));
  }
  return false;
}

}  // namespace toolplatform
