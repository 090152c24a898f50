// SPDX-License-Identifier: MIT
#include "history_events.h"

#include "counter_action_text.h"
#include "number_text.h"
#include "result_text.h"

namespace tolvard {

UnitSeen SeenOf(const unitwatch::UnitSnapshot& s) {
  UnitSeen seen;
  seen.unit = s.unit;
  seen.state = s.state;
  seen.openError = s.openError;
  seen.readResult = s.readResult;
  seen.hasValues = s.hasValues;
  seen.din = s.din;
  seen.dout = s.dout;
  seen.counts[0] = s.counts[0];
  seen.counts[1] = s.counts[1];
  return seen;
}

std::string CommandName(CommandKind kind) {
  switch (kind) {
    case CommandKind::Read:
      return "get";
    case CommandKind::SetDout:
      return "set-dout";
    case CommandKind::SetDoutBit:
      return "set-dout-bit";
    case CommandKind::SetDoutBits:
      return "set-dout-bits";
    case CommandKind::SetDefault:
      return "set-default";
    case CommandKind::Counter:
      return "counter";
    case CommandKind::Upgrade:
      return "upgrade";
  }
  return "unknown";
}

std::string CommandArgument(const Command& command) {
  switch (command.kind) {
    case CommandKind::SetDout:
    case CommandKind::SetDefault:
      return HexText(command.value, 2);
    case CommandKind::SetDoutBit:
      return "bit " + std::to_string(command.bit) + (command.on ? " on" : " off");
    case CommandKind::SetDoutBits:
      return HexText(command.value, 2) + " mask " + HexText(command.mask, 2);
    case CommandKind::Counter:
      for (const CounterActionWords& words : CounterActionTable) {
        if (words.action != command.action) continue;
        return "counter " + std::to_string(command.counter) + " " +
               (words.setting == nullptr ? std::string(words.value)
                                         : std::string(words.setting) + " " + words.value);
      }
      return "counter " + std::to_string(command.counter) + " action " +
             std::to_string(command.action);
    case CommandKind::Read:
    case CommandKind::Upgrade:
      break;
  }
  return "";
}

void EventMaker::Unit(int64_t timeUs, const UnitSeen& seen, std::vector<Event>& out) {
  Known& known = units_[seen.unit];
  const UnitSeen& last = known.last;
  if (!known.seen || last.state != seen.state || last.openError != seen.openError ||
      last.readResult != seen.readResult || last.hasValues != seen.hasValues) {
    Event e;
    e.timeUs = timeUs;
    e.unit = seen.unit;
    e.kind = EventKind::State;
    e.state = unitwatch::UnitStateName(seen.state);
    e.openError = seen.openError;
    e.readResult = seen.readResult;
    out.push_back(std::move(e));
  }
  if (seen.hasValues && (!known.hasValues || known.din != seen.din || known.dout != seen.dout)) {
    Event e;
    e.timeUs = timeUs;
    e.unit = seen.unit;
    e.kind = EventKind::Change;
    e.din = seen.din;
    e.dout = seen.dout;
    if (known.hasValues) {
      e.dinChanged = static_cast<uint16_t>(known.din ^ seen.din);
      e.doutChanged = static_cast<uint8_t>(known.dout ^ seen.dout);
    }
    out.push_back(e);
    known.hasValues = true;
    known.din = seen.din;
    known.dout = seen.dout;
  }
  if (seen.hasValues) {
    known.hasCounts = true;
    known.counts[0] = seen.counts[0];
    known.counts[1] = seen.counts[1];
  }
  known.seen = true;
  known.last = seen;
}

void EventMaker::Applied(int64_t timeUs, int32_t unit, const Command& command,
                         const unitwatch::CommandOutcome& outcome, std::vector<Event>& out) {
  if (command.kind == CommandKind::Read) return;
  Event e;
  e.timeUs = timeUs;
  e.unit = unit;
  e.kind = EventKind::Command;
  e.command = CommandName(command.kind);
  e.argument = CommandArgument(command);
  e.from = command.from;
  if (!outcome.sent) {
    e.outcome = "unit-unavailable";
  } else if (outcome.result != ResultOk) {
    e.outcome = "board-failed";
  } else {
    e.outcome = "ok";
  }
  e.result = outcome.result;
  out.push_back(std::move(e));
}

void EventMaker::SampleCounters(int64_t timeUs, std::vector<Event>& out) {
  for (auto& entry : units_) {
    Known& known = entry.second;
    if (!known.hasCounts) continue;
    if (known.sampled && known.sample[0] == known.counts[0] && known.sample[1] == known.counts[1]) {
      continue;
    }
    Event e;
    e.timeUs = timeUs;
    e.unit = entry.first;
    e.kind = EventKind::Counters;
    e.counts[0] = known.counts[0];
    e.counts[1] = known.counts[1];
    out.push_back(e);
    known.sampled = true;
    known.sample[0] = known.counts[0];
    known.sample[1] = known.counts[1];
  }
}

}  // namespace tolvard
