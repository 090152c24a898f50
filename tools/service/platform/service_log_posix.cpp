// SPDX-License-Identifier: MIT
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "service_log.h"

namespace tolvard {

void Log(LogLevel level, const char* format, ...) {
  const char* prefix = level == LogLevel::Error     ? SD_ERR
                       : level == LogLevel::Warning ? SD_WARNING
                                                    : SD_INFO;
  char line[1100];
  const int used = std::snprintf(line, sizeof line, "%stolvard: ", prefix);
  va_list args;
  va_start(args, format);
  std::vsnprintf(line + used, sizeof line - static_cast<std::size_t>(used) - 1, format, args);
  va_end(args);
  std::size_t length = std::strlen(line);
  line[length++] = '\n';
  // One write per line, so lines of different threads never interleave.
  (void)!write(STDERR_FILENO, line, length);
}

}  // namespace tolvard
