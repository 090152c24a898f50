// SPDX-License-Identifier: MIT
// The commands the MQTT front-end takes from the broker: which topic names which operation, and
// what a payload must hold. Everything is checked here, before anything goes to a unit's owner.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "unit_owner.h"

namespace tolvard {

struct ParsedCommand {
  bool ok = false;
  Command command;
  std::string error;  // why it was refused, when not ok
  nlohmann::json id;  // the caller's "id", echoed in the result (null when none was given)
};

// The command topics below a unit's subtree, subscribed to for each unit.
extern const char* const CommandTopics[5];

// Payloads longer than this are refused unread.
constexpr std::size_t MaxCommandPayload = 512;

// leaf: the topic below the unit's subtree ("dout/set", "dout/3/set", "counter/0/action", ...).
ParsedCommand ParseCommand(const std::string& leaf, const std::string& payload, bool allowUpgrade);

}  // namespace tolvard
