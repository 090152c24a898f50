// SPDX-License-Identifier: MIT
// Cuts the bytes of a control stream (standard input or one socket client) into lines.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace boardsim {

class ControlLines {
 public:
  // Bytes a line may hold before its newline, a carriage return included.
  static constexpr std::size_t MaxLine = 512;

  // Calls onLine for each complete line, without its "\n" or "\r\n"; empty lines are skipped.
  // A line longer than MaxLine is discarded up to its newline and reported once with
  // overlong set (and an empty line), so no part of it is ever taken for a command.
  void Feed(const char* bytes, std::size_t count,
            const std::function<void(const std::string& line, bool overlong)>& onLine);

 private:
  std::string line_;
  bool discarding_ = false;
};

// The reply to an overlong line.
std::string OverlongLineReply();

}  // namespace boardsim
