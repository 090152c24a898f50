// SPDX-License-Identifier: MIT
// What the history records of what the service sees: the rows of the store, and the one place
// that turns the units' readings and their applied commands into them (a change of inputs or
// outputs, a change of the unit's state, a sample of the counters, a command).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "unit_owner.h"
#include "unit_watch.h"

namespace tolvard {

// Stored as numbers: these stay as they are.
enum class EventKind : int { Change = 1, Counters = 2, Command = 3, State = 4 };

struct Event {
  int64_t timeUs = 0;
  int32_t unit = 0;
  EventKind kind = EventKind::Change;
  // Change: both ports as they were then, and which bits differ from the unit's change before
  // (none on its first).
  uint16_t din = 0;
  uint8_t dout = 0;
  uint16_t dinChanged = 0;
  uint8_t doutChanged = 0;
  int32_t counts[2] = {0, 0};  // Counters
  // State: its name (unitwatch::UnitStateName), the open's errno, the last reading's result.
  std::string state;
  int openError = 0;
  int32_t readResult = 0;
  // Command: its op as the local API names it, its argument in words, who sent it, and what
  // came of it: "ok", "unit-unavailable" or "board-failed" with the library's result.
  std::string command;
  std::string argument;
  CommandFrom from;
  std::string outcome;
  int32_t result = 0;
};

// What a unit showed at one reading: the fields the history keeps, without the texts.
struct UnitSeen {
  int32_t unit = 0;
  unitwatch::UnitState state = unitwatch::UnitState::Unchecked;
  int openError = 0;
  int32_t readResult = 0;
  bool hasValues = false;
  uint16_t din = 0;
  uint8_t dout = 0;
  int32_t counts[2] = {0, 0};
};
UnitSeen SeenOf(const unitwatch::UnitSnapshot& snapshot);

// The command's op and argument in the local API's words.
std::string CommandName(CommandKind kind);
std::string CommandArgument(const Command& command);

// Keeps what each unit last showed and adds the rows each new sight makes.
class EventMaker {
 public:
  void Unit(int64_t timeUs, const UnitSeen& seen, std::vector<Event>& out);
  // Not for Read: a reading is no command.
  void Applied(int64_t timeUs, int32_t unit, const Command& command,
               const unitwatch::CommandOutcome& outcome, std::vector<Event>& out);
  // A sample of each unit's counters that moved since its last sample (or has none yet).
  void SampleCounters(int64_t timeUs, std::vector<Event>& out);

 private:
  struct Known {
    bool seen = false;
    UnitSeen last;
    bool hasValues = false;  // a change was recorded: din and dout below are its values
    uint16_t din = 0;
    uint8_t dout = 0;
    bool hasCounts = false;  // the counts below are the latest read
    int32_t counts[2] = {0, 0};
    bool sampled = false;
    int32_t sample[2] = {0, 0};
  };
  std::map<int32_t, Known> units_;
};

}  // namespace tolvard
