// SPDX-License-Identifier: MIT
#include "short_waits.h"

#include <mmsystem.h>

#include <atomic>

#include "short_waits_test_hooks.h"

// Windows 10 1803 and later; older headers lack it, older systems refuse it.
#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002
#endif

namespace {

constexpr unsigned WaysCount = static_cast<unsigned>(WaitTimer::Count);
// Rounds of one wait: Sleep may wake before the time asked (by up to a tick), the timer should
// not, so each round waits for what is left. The bound stops a clock gone wrong from holding
// a caller for good.
constexpr int MaxRounds = 16;
// How far beyond the time asked a wait on the timer is given up: far more than any timer's
// lateness, so only a timer that never fires runs into it.
constexpr DWORD TimerGraceMs = 1000;

std::atomic<unsigned long> waitsBy[WaysCount];
std::atomic<int> bestWay{static_cast<int>(WaitTimer::HighResolution)};

LONGLONG Now() {
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  return now.QuadPart;
}

LONGLONG TicksPerSecond() {
  static const LONGLONG frequency = [] {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return f.QuadPart;
  }();
  return frequency;
}

// Whole milliseconds and 100 ns units of a span of performance-counter ticks, rounded up.
DWORD MillisecondsOf(LONGLONG ticks) {
  return static_cast<DWORD>((ticks * 1000 + TicksPerSecond() - 1) / TicksPerSecond());
}
LONGLONG HundredsOfNanosecondsOf(LONGLONG ticks) {
  return (ticks * 10000000 + TicksPerSecond() - 1) / TicksPerSecond();
}

// One wait of ticks on the timer; false when the timer could not be set or did not fire.
bool WaitOnTimer(HANDLE timer, LONGLONG ticks) {
  LARGE_INTEGER due;
  due.QuadPart = -HundredsOfNanosecondsOf(ticks);  // negative: relative to now
  return SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE) &&
         WaitForSingleObject(timer, MillisecondsOf(ticks) + TimerGraceMs) == WAIT_OBJECT_0;
}

}  // namespace

void ShortWaits::Choose() {
  const int best = bestWay.load();
  if (best <= static_cast<int>(WaitTimer::HighResolution)) {
    timer_ = CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION,
                                    TIMER_MODIFY_STATE | SYNCHRONIZE);
    if (timer_ != nullptr) {
      way_ = static_cast<int>(WaitTimer::HighResolution);
      return;
    }
  }
  if (best <= static_cast<int>(WaitTimer::TimerPeriod) && timeBeginPeriod(1) == TIMERR_NOERROR) {
    way_ = static_cast<int>(WaitTimer::TimerPeriod);
    return;
  }
  way_ = static_cast<int>(WaitTimer::PlainSleep);
}

void ShortWaits::Wait(DWORD milliseconds) {
  const LONGLONG deadline = Now() + static_cast<LONGLONG>(milliseconds) * TicksPerSecond() / 1000;
  if (way_ < 0) Choose();
  for (int round = 0; round < MaxRounds; ++round) {
    const LONGLONG left = deadline - Now();
    if (left <= 0) break;
    if (timer_ == nullptr || !WaitOnTimer(timer_, left)) Sleep(MillisecondsOf(left));
  }
  waitsBy[way_].fetch_add(1);
}

ShortWaits::~ShortWaits() {
  if (timer_ != nullptr) CloseHandle(timer_);
  if (way_ == static_cast<int>(WaitTimer::TimerPeriod)) timeEndPeriod(1);
}

unsigned long WaitsBy(WaitTimer timer) {
  return waitsBy[static_cast<unsigned>(timer) % WaysCount].load();
}

void ResetWaitCounts() {
  for (auto& count : waitsBy) count.store(0);
}

void LimitWaitTimers(WaitTimer best) { bestWay.store(static_cast<int>(best)); }
