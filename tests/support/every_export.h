// SPDX-License-Identifier: MIT
// Every export that takes a port handle and returns a result, each called once with valid
// arguments and outputs of its own, for the tests that put every export through the same paths.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "TOLVAR.h"

namespace testsupport {

struct ExportCall {
  const char* name;
  std::function<int32_t(TolvarHandle)> run;
  // What the last run wrote to its outputs, as text (empty for an export without outputs).
  std::function<std::string()> outputs;
  // Puts values in the outputs that no run writes, to show what a run left untouched.
  std::function<void()> resetOutputs;
};

const std::vector<ExportCall>& EveryExport();

}  // namespace testsupport
