// SPDX-License-Identifier: MIT
// The wall-clock time as the tools print it.
#pragma once

#include <string>

// Now, in UTC, as 2026-12-18T15:30:00.123Z.
std::string UtcTimestamp();
