// SPDX-License-Identifier: MIT
// A stand-in for the service behind the Modbus request handler: units as plain snapshots, each
// command applied to its snapshot and kept, and the exception a read or a command should meet.
// For the handler's tests and its fuzz harness, which need no board.
#pragma once

#include <map>
#include <vector>

#include "modbus_request.h"

namespace tolvard {
namespace modbus {

class FixtureAccess : public UnitAccess {
 public:
  FixtureAccess() {
    for (int32_t unit : {1, 2}) {
      unitwatch::UnitSnapshot& s = units[unit];
      s.unit = unit;
      s.state = unitwatch::UnitState::Present;
      s.hasValues = true;
      s.hasVersion = true;
      s.version = "1.1.0";
      s.detail = "sim";
    }
  }

  bool Serves(int32_t unit) const override { return units.count(unit) != 0; }
  uint8_t Read(int32_t unit, unitwatch::UnitSnapshot& snapshot) override {
    ++reads;
    snapshot = units.at(unit);
    return readException != 0 ? readException : ReadException(snapshot);
  }
  std::optional<unitwatch::UnitSnapshot> Latest(int32_t unit) const override {
    const auto found = units.find(unit);
    if (found == units.end()) return std::nullopt;
    return found->second;
  }
  uint8_t Run(int32_t unit, const Command& command) override {
    commands.push_back(command);
    if (runException != 0) return runException;
    unitwatch::UnitSnapshot& s = units.at(unit);
    switch (command.kind) {
      case CommandKind::SetDout:
        s.dout = command.value;
        break;
      case CommandKind::SetDoutBits:
        s.dout = static_cast<uint8_t>((s.dout & ~command.mask) | (command.value & command.mask));
        break;
      case CommandKind::SetDefault:
        s.defaultSet = command.value;
        break;
      default:
        break;
    }
    return 0;
  }

  std::map<int32_t, unitwatch::UnitSnapshot> units;
  uint8_t readException = 0;  // answered by every read, when not 0
  uint8_t runException = 0;   // answered by every command, when not 0
  std::vector<Command> commands;
  int reads = 0;
};

}  // namespace modbus
}  // namespace tolvard
