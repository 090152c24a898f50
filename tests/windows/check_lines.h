// SPDX-License-Identifier: MIT
// How the Windows test programs report: one line per check, "ok WHAT" or "FAIL WHAT (got G,
// want W)", and the number of failed checks as the exit status.
#pragma once

#include <cstdio>

namespace checklines {

inline int failures = 0;

inline void Check(bool ok, const char* what, long got = 0, long want = 0) {
  if (ok) {
    std::printf("ok %s\n", what);
  } else {
    std::printf("FAIL %s (got %ld, want %ld)\n", what, got, want);
    ++failures;
  }
  std::fflush(stdout);
}

inline void CheckEqual(long got, long want, const char* what) {
  Check(got == want, what, got, want);
}

}  // namespace checklines
