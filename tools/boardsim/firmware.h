// SPDX-License-Identifier: MIT
// The board's firmware, as a model: output byte and its default, sixteen inputs, two counters,
// version texts and the upgrade request. One command line in, the reply out. Pure and not
// thread-safe: its owner serialises access.
#pragma once

#include <cstdint>
#include <string>

namespace boardsim {

enum class CounterEdge { Rising, Falling, Both };

struct CounterState {
  int32_t count = 0;
  bool running = false;
  CounterEdge edge = CounterEdge::Rising;
  bool debounce = false;
};

struct FirmwareReply {
  std::string status;    // "OK" when the command was accepted, "ERROR" otherwise
  bool hasData = false;  // queries answer with a data line after the status
  std::string data;
};

class Firmware {
 public:
  // line: one command line without its line end, as the board received it.
  FirmwareReply Handle(const std::string& line);

  // The board's own side: inputs change, a counter input sees a pulse (a rising and a falling
  // edge), the board powers up again with its outputs at their default.
  void PulseCounterInput(int counter);
  void PowerUp() { outputs = outputDefault; }

  uint8_t outputs = 0;
  uint8_t outputDefault = 0;
  uint16_t inputs = 0;
  CounterState counters[2];
  std::string version = "1.1.0";
  std::string detail = "2026-12-18";
  bool upgradeRequested = false;

 private:
  FirmwareReply HandleCounter(const std::string& command, const std::string& argument);
};

}  // namespace boardsim
