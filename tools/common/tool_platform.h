// SPDX-License-Identifier: MIT
// What the tools need of the operating system beyond standard C++: one source file per
// platform (tool_platform_posix.cpp, tool_platform_windows.cpp) behind these calls.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

namespace toolplatform {

// The reason the last OpenRudo of this thread failed: errno on Linux, GetLastError() on
// Windows, where the library leaves it. Clear it before the call.
int LastOpenError();
void ClearOpenError();

enum class OpenFailure {
  NotFound,  // no board of that unit was found
  InUse,     // the board's port is held by another program, or not permitted
  Other,     // anything else; OpenErrorText says what
};
OpenFailure ClassifyOpenError(int error);
// The platform's own words for an open error, for messages.
std::string OpenErrorText(int error);

// seconds as UTC calendar time; false if it cannot be represented. Safe from any thread.
bool UtcTime(std::time_t seconds, std::tm& utc);

// From here on, an interrupt (Ctrl+C; on Linux also SIGTERM, on Windows also the console
// closing) sets a flag instead of ending the program, so a long-running job can stop cleanly
// and close the board's port.
void CatchInterrupts();
bool Interrupted();
// Waits the given time, returning sooner once interrupted; true when the time ran out.
bool WaitUnlessInterrupted(uint32_t milliseconds);

}  // namespace toolplatform
