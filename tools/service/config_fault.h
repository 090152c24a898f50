// SPDX-License-Identifier: MIT
// One fault of a configuration file, with the file and the line it stands on.
#pragma once

#include <string>

namespace tolvard {

struct ConfigFault {
  std::string file;
  unsigned line = 0;  // 0 when the fault belongs to no line (the file cannot be read)
  std::string message;
  std::string Text() const;  // "file:line: message"
};

}  // namespace tolvard
