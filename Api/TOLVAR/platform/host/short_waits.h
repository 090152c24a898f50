// SPDX-License-Identifier: MIT
// The library's 1 ms waits on Linux: each is the host layer's Sleep, which wakes about when
// asked already (host_sync.cpp), so a retry loop keeps nothing from one wait to the next. The
// Windows build's waits: windows/short_waits.h.
#pragma once

#include "host_api.h"

class ShortWaits {
 public:
  void Wait(DWORD milliseconds) { Sleep(milliseconds); }
};
