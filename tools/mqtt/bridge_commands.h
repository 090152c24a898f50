// SPDX-License-Identifier: MIT
// The commands the bridge takes from the broker: which topic names which operation, and what a
// payload must hold. Everything is checked here, before anything goes to the board.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

enum class CommandKind { SetDout, SetDoutDefault, Counter, Upgrade };

struct BoardCommand {
  CommandKind kind = CommandKind::SetDout;
  uint8_t value = 0;    // SetDout, SetDoutDefault
  int32_t counter = 0;  // Counter
  int32_t action = 0;   // Counter: a TolvarCounterAction
};

struct ParsedCommand {
  bool ok = false;
  BoardCommand command;
  std::string error;  // why it was refused, when not ok
  nlohmann::json id;  // the caller's "id", echoed in the result (null when none was given)
};

// The command topics below a unit's subtree, subscribed to for each unit.
extern const char* const CommandTopics[4];

// Payloads longer than this are refused unread.
constexpr std::size_t MaxCommandPayload = 512;

// leaf: the topic below the unit's subtree ("dout/set", "counter/0/action", ...).
ParsedCommand ParseCommand(const std::string& leaf, const std::string& payload, bool allowUpgrade);
