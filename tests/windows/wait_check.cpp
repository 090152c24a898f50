// SPDX-License-Identifier: MIT
// The library's 1 ms waits on Windows, over the library's own objects (the shipped DLL exports
// none of the controls used here): which way each wait went, high-resolution timer, 1 ms timer
// resolution or plain Sleep, each way taken in turn by withholding the better ones; that every
// wait lasts at least 1 ms; and that the exports' waits keep their counts, 100 tries of the lock
// and 500 polls of a silent board. Prints one line per check and the median wait of each way;
// the exit status is the number of failed checks.
//
//   wait_check UNIT    the harness serves UNIT: the driver prints "wait silent" and "wait normal"
//                      and reads a line on its standard input once the harness made the unit
//                      stay silent, then answer again
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "link/session.h"
#include "platform/windows/short_waits_test_hooks.h"

namespace {

int failures = 0;

void Check(bool ok, const char* what, long got = 0, long want = 0) {
  if (ok) {
    std::printf("ok %s\n", what);
  } else {
    std::printf("FAIL %s (got %ld, want %ld)\n", what, got, want);
    ++failures;
  }
}

struct Way {
  WaitTimer timer;
  const char* name;
};
constexpr Way Ways[] = {{WaitTimer::HighResolution, "high-resolution timer"},
                        {WaitTimer::TimerPeriod, "timer resolution of 1 ms"},
                        {WaitTimer::PlainSleep, "plain Sleep"}};

double Microseconds(LONGLONG ticks) {
  LARGE_INTEGER frequency;
  QueryPerformanceFrequency(&frequency);
  return static_cast<double>(ticks) * 1e6 / static_cast<double>(frequency.QuadPart);
}

LONGLONG Now() {
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  return now.QuadPart;
}

// Microseconds fn took.
template <typename F>
double Timed(F fn) {
  const LONGLONG start = Now();
  fn();
  return Microseconds(Now() - start);
}

unsigned long WaitsByOthers(WaitTimer timer) {
  unsigned long others = 0;
  for (const Way& way : Ways) {
    if (way.timer != timer) others += WaitsBy(way.timer);
  }
  return others;
}

// Checks that exactly count waits went the way, and none another.
void CheckWaits(const Way& way, unsigned long count, const char* what) {
  char text[160];
  std::snprintf(text, sizeof text, "%s: %lu waits by the %s", what, count, way.name);
  Check(WaitsBy(way.timer) == count && WaitsByOthers(way.timer) == 0, text,
        static_cast<long>(WaitsBy(way.timer)), static_cast<long>(count));
}

// One retry loop's worth of waits: each at least 1 ms; their median printed.
void CheckLoop(const Way& way) {
  constexpr int Waits = 50;
  ResetWaitCounts();
  std::vector<double> took;
  {
    ShortWaits waits;
    for (int i = 0; i < Waits; ++i) took.push_back(Timed([&] { waits.Wait(1); }));
  }
  std::sort(took.begin(), took.end());
  std::printf("%s: median wait %.0f us, shortest %.0f us, longest %.0f us\n", way.name,
              took[took.size() / 2], took.front(), took.back());
  Check(took.front() >= 1000.0, "every wait lasts at least 1 ms", static_cast<long>(took.front()),
        1000);
  CheckWaits(way, Waits, "a loop");
}

struct HolderEvents {
  HANDLE holding, release;
};

// Holds SessionLock until told to let go.
DWORD WINAPI HoldLock(LPVOID parameter) {
  auto* events = static_cast<HolderEvents*>(parameter);
  EnterCriticalSection(&SessionLock);
  SetEvent(events->holding);
  WaitForSingleObject(events->release, 60000);
  LeaveCriticalSection(&SessionLock);
  return 0;
}

// The lock held by another thread: an export's 100 tries and their waits.
void CheckBusy(const Way& way) {
  HANDLE holding = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HolderEvents events{holding, release};
  HANDLE holder = CreateThread(nullptr, 0, HoldLock, &events, 0, nullptr);
  WaitForSingleObject(holding, 60000);
  ResetWaitCounts();
  uint8_t outputs = 0;
  int32_t result = 0;
  const double took = Timed([&] { result = GetDout(reinterpret_cast<HANDLE>(0x12340), &outputs); });
  SetEvent(release);
  WaitForSingleObject(holder, 60000);
  CloseHandle(holder);
  CloseHandle(holding);
  CloseHandle(release);
  Check(result == ResultBusy, "GetDout while the lock is held: ResultBusy", result, ResultBusy);
  CheckWaits(way, 100, "GetDout while the lock is held");
  Check(took >= 100000.0, "100 tries last at least 100 ms", static_cast<long>(took), 100000);
}

// Tells the harness what to do next and waits until it says it is done.
bool WaitForHarness(const char* step) {
  std::printf("wait %s\n", step);
  std::fflush(stdout);
  char line[64];
  return std::fgets(line, sizeof line, stdin) != nullptr;
}

// A silent board: a transaction's 500 polls and their waits, each way in turn.
void CheckSilentBoard(int32_t unit) {
  HANDLE h = OpenRudo(unit);
  Check(h != INVALID_HANDLE_VALUE, "OpenRudo", static_cast<long>(GetLastError()));
  if (h == INVALID_HANDLE_VALUE || !WaitForHarness("silent")) return;
  for (const Way& way : Ways) {
    LimitWaitTimers(way.timer);
    ResetWaitCounts();
    uint16_t inputs = 0;
    int32_t result = 0;
    const double took = Timed([&] { result = GetDin(h, &inputs); });
    std::printf("%s: GetDin of a silent board returned after %.0f ms\n", way.name, took / 1000);
    Check(result == ResultCommError, "GetDin of a silent board: ResultCommError", result,
          ResultCommError);
    CheckWaits(way, 500, "GetDin of a silent board");
    Check(took >= 500000.0, "500 polls last at least 500 ms", static_cast<long>(took), 500000);
  }
  LimitWaitTimers(WaitTimer::HighResolution);
  if (!WaitForHarness("normal")) return;
  ResetWaitCounts();
  uint16_t inputs = 0;
  Check(GetDin(h, &inputs) == ResultOk, "GetDin once the board answers again");
  Check(WaitsBy(WaitTimer::HighResolution) >= 1, "its polls wait on the high-resolution timer");
  CloseRudo(h);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: wait_check UNIT\n");
    return 100;
  }
  AttachSession();  // what the DLL's entry does; these objects are linked in, not loaded
  for (const Way& way : Ways) {
    LimitWaitTimers(way.timer);
    CheckLoop(way);
    CheckBusy(way);
  }
  CheckSilentBoard(static_cast<int32_t>(std::strtol(argv[1], nullptr, 0)));
  std::printf("%d failed\n", failures);
  return failures;
}
