// SPDX-License-Identifier: MIT
// The history's times: microseconds since 1970 in UTC by the wall clock, written as
// 2026-12-18T15:30:00.123456Z, and read from that form (any offset) or relative to now.
#pragma once

#include <cstdint>
#include <string>

namespace tolvard {

int64_t WallClockUs();  // now
std::string TimeText(int64_t us);

// "now"; "-90s", "-10m", "-2h", "-7d" before now; or 2026-12-18T15:30:00[.ffffff] with Z or
// an offset (+01:00, -0500). False with error saying why for anything else.
bool ParseTime(const std::string& text, int64_t nowUs, int64_t& us, std::string& error);

}  // namespace tolvard
