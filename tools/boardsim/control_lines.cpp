// SPDX-License-Identifier: MIT
#include "control_lines.h"

namespace boardsim {

void ControlLines::Feed(const char* bytes, std::size_t count,
                        const std::function<void(const std::string& line, bool overlong)>& onLine) {
  for (std::size_t i = 0; i < count; ++i) {
    const char c = bytes[i];
    if (c == '\n') {
      if (discarding_) {
        onLine(std::string(), true);
      } else {
        if (!line_.empty() && line_.back() == '\r') line_.pop_back();
        if (!line_.empty()) onLine(line_, false);
      }
      line_.clear();
      discarding_ = false;
    } else if (discarding_) {
      continue;
    } else if (line_.size() < MaxLine) {
      line_.push_back(c);
    } else {
      line_.clear();
      discarding_ = true;
    }
  }
}

std::string OverlongLineReply() {
  return "error: control line longer than " + std::to_string(ControlLines::MaxLine) +
         " bytes, discarded";
}

}  // namespace boardsim
