// SPDX-License-Identifier: MIT
// tolvard's log: one line per message on standard error, each with the level prefix (<3>
// error, <4> warning, <6> information) that journald reads off a service's output.
#pragma once

namespace tolvard {

enum class LogLevel { Error, Warning, Info };

// printf-style; the message is cut at 1 KiB.
void Log(LogLevel level, const char* format, ...) __attribute__((format(gnu_printf, 2, 3)));

}  // namespace tolvard
