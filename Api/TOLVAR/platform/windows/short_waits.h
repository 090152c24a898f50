// SPDX-License-Identifier: MIT
// The library's 1 ms waits on Windows, a retry loop's worth at a time (the lock's tries, an
// open's attempts, a transaction's polls). A stock Windows process sleeps in steps of the
// system timer's tick, 15.6 ms, so Sleep(1) would last a tick: the loop's first wait sets up a
// high-resolution waitable timer (Windows 10 1803 on) that its later waits reuse, or where there
// is none raises the timer resolution to 1 ms (timeBeginPeriod), or else sleeps plainly. The
// timer is closed, or the resolution given back, when the loop ends, so nothing outlives the
// call and the machine's timer is not held for longer than it. Each wait lasts at least the
// time asked, whichever way it went.
//
// One timer per loop, not per wait nor per thread: a timer per wait would add its creation and
// closing to each of up to 500 waits; one per thread would stay open for as long as the thread
// lives, closed only at the thread's detach, and be left open at the DLL's unloading for every
// other thread that ever called. A loop's timer costs one creation per call that waits at all,
// and the raised resolution of the fallback needs the loop's length anyway: raised for a
// single wait, the raise may take effect only at the next tick.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

class ShortWaits {
 public:
  ShortWaits() = default;
  ~ShortWaits();
  ShortWaits(const ShortWaits&) = delete;
  ShortWaits& operator=(const ShortWaits&) = delete;

  void Wait(DWORD milliseconds);

 private:
  void Choose();

  HANDLE timer_ = nullptr;  // the high-resolution timer, once set up
  int way_ = -1;            // the way the waits go (WaitTimer), -1 until the first wait
};
