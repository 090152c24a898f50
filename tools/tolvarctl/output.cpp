// SPDX-License-Identifier: MIT
#include "output.h"

#include <cstdio>

void PrintLine(const std::string& text) {
  std::fputs(text.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void PrintJson(const Json& value) { PrintLine(value.dump()); }

Json ErrorObject(int64_t code, const std::string& name, const std::string& message) {
  return Json{{"error", Json{{"code", code}, {"name", name}, {"message", message}}}};
}

int ReportFailure(bool json, int exitStatus, int64_t code, const std::string& name,
                  const std::string& message, const std::string& hint) {
  if (json) PrintJson(ErrorObject(code, name, message));
  std::fprintf(stderr, "tolvarctl: %s\n%s", message.c_str(),
               hint.empty() ? "" : (hint + "\n").c_str());
  return exitStatus;
}
