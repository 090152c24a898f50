// The verbs of tolvarctl: each checks its arguments and returns the job it will do on an open
// board. Nothing here sends anything before the job runs.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "TOLVAR.h"

constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitNoBoard = 3;

// A command line that cannot be run; main reports it with exit status 2.
struct UsageError {
  std::string message;
};

struct Invocation {
  int32_t unit = 1;
  bool json = false;
  std::string verb;
  std::vector<std::string> args;
};

// One job against an open board; returns the exit status.
using Job = std::function<int(TolvarHandle, const Invocation&)>;

// The job for call's verb and arguments; throws UsageError when they are wrong.
Job JobFor(const Invocation& call);
// The help text of a verb, or null for an unknown one.
const char* VerbHelp(const std::string& verb);
