// SPDX-License-Identifier: MIT
// Control lines of the simulator program: a person or a test playing the board's side.
//
//   inputs UNIT VALUE          the sixteen inputs (decimal, 0x or 0b)
//   pulse UNIT COUNTER [N]     N pulses (default 1) on a counter input
//   count UNIT COUNTER VALUE   sets a counter's count
//   answer UNIT normal|silent|error|xoff   how the board answers commands; xoff stops taking
//                              data (flow control held against the host) and answers nothing
//   unplug UNIT | plug UNIT    hangs the line up / comes back on a new pseudo-terminal
//   status [UNIT]              the board's state, one line per unit
//   help
//
// Every line gets one reply line: "ok", "ok <state>" or "error: <why>".
#pragma once

#include <map>
#include <string>

#include "pty_board.h"

namespace boardsim {

class BoardControl {
 public:
  void Add(int unit, PtyBoard* board) { boards_[unit] = board; }
  std::string Execute(const std::string& line);
  std::string Status(int unit);

 private:
  PtyBoard* BoardOf(const std::string& unitText, int& unit, std::string& error);
  std::map<int, PtyBoard*> boards_;
};

}  // namespace boardsim
