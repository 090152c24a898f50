// SPDX-License-Identifier: MIT
#include "time_text.h"

#include <chrono>
#include <cstdio>
#include <ctime>

#include "tool_platform.h"

std::string UtcTimestamp() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const long millis = static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
  std::tm utc{};
  toolplatform::UtcTime(seconds, utc);
  char text[40];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  char full[48];
  std::snprintf(full, sizeof full, "%s.%03ldZ", text, millis);
  return full;
}
