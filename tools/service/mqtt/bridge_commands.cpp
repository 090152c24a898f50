// SPDX-License-Identifier: MIT
#include "bridge_commands.h"

#include <cctype>
#include <limits>

#include "TOLVAR.h"
#include "counter_action_text.h"
#include "number_text.h"

namespace tolvard {

const char* const CommandTopics[5] = {"dout/set", "dout/+/set", "dout_default/set",
                                      "counter/+/action", "firmware/upgrade"};

namespace {

using nlohmann::json;

struct Refusal {
  std::string message;
};

// A payload is JSON; a bare number or word that is not JSON ("0xA5", "reset") is taken as the
// text it spells, as people and simple clients send them.
json Decode(const std::string& payload) {
  if (payload.size() > MaxCommandPayload) {
    throw Refusal{"payload longer than " + std::to_string(MaxCommandPayload) + " bytes"};
  }
  json parsed = json::parse(payload, nullptr, false);
  if (!parsed.is_discarded()) return parsed;
  uint32_t ignored = 0;
  const auto first = payload.find_first_not_of(" \t\r\n");
  const auto last = payload.find_last_not_of(" \t\r\n");
  const std::string bare =
      first == std::string::npos ? "" : payload.substr(first, last - first + 1);
  bool word = !bare.empty();
  for (char c : bare) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != ' ') word = false;
  }
  if (ParseNumber(bare, std::numeric_limits<uint32_t>::max(), ignored) ||
      (word && std::isalpha(static_cast<unsigned char>(bare[0])))) {
    return bare;
  }
  throw Refusal{bare.empty() ? "empty payload" : "malformed JSON"};
}

// The part of the payload that carries the command: the object's `key`, or the whole payload.
const json& Field(const json& payload, const char* key) {
  if (!payload.is_object()) return payload;
  const auto found = payload.find(key);
  if (found == payload.end()) throw Refusal{std::string("no \"") + key + "\" in the object"};
  return *found;
}

uint8_t Byte(const json& value) {
  if (value.is_number_unsigned()) {
    const auto number = value.get<uint64_t>();
    if (number > 255) throw Refusal{"value " + std::to_string(number) + " is above 255"};
    return static_cast<uint8_t>(number);
  }
  if (value.is_number_integer()) throw Refusal{"value " + value.dump() + " is below 0"};
  if (value.is_string()) {
    const std::string text = value.get<std::string>();
    uint32_t number = 0;
    if (!ParseNumber(text, std::numeric_limits<uint32_t>::max(), number)) {
      throw Refusal{"'" + text + "' is not a number (decimal, 0x.. or 0b..)"};
    }
    if (number > 255) throw Refusal{"value " + text + " is above 255"};
    return static_cast<uint8_t>(number);
  }
  throw Refusal{"value " + value.dump() + " is not a byte from 0 to 255"};
}

// One output bit: ON or OFF in any case, 1 or 0, true or false, as switches and home automation
// send them.
bool Bit(const json& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number_unsigned() && value.get<uint64_t>() <= 1) return value.get<uint64_t>() == 1;
  if (value.is_string()) {
    std::string word = value.get<std::string>();
    for (char& c : word) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (word == "ON" || word == "1") return true;
    if (word == "OFF" || word == "0") return false;
  }
  throw Refusal{"a bit is ON or OFF (or 1 or 0, true or false), not " + value.dump()};
}

// The N of "dout/N/set": one digit, 0 to 7.
int OutputBit(const std::string& text) {
  if (text.size() != 1 || text[0] < '0' || text[0] > '7') {
    throw Refusal{"no output bit " + text + " (0 to 7)"};
  }
  return text[0] - '0';
}

std::string Word(const json& value, const char* what) {
  if (!value.is_string()) throw Refusal{std::string(what) + " " + value.dump() + " is not a word"};
  return value.get<std::string>();
}

int32_t CounterAction(const json& payload) {
  std::string action = Word(Field(payload, "action"), "action");
  if (payload.is_object() && (action == "edge" || action == "debounce")) {
    const json& setting = Field(payload, action.c_str());
    if (setting.is_boolean() && action == "debounce") {
      action += setting.get<bool>() ? " on" : " off";
    } else {
      action += " " + Word(setting, action.c_str());
    }
  }
  const int32_t code = CounterActionNamed(action, ' ');
  if (code < 0) throw Refusal{"unknown action '" + action + "' (" + CounterActionChoices() + ")"};
  return code;
}

bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

Command CommandOf(const std::string& leaf, const json& payload) {
  Command command;
  if (leaf == "dout/set" || leaf == "dout_default/set") {
    command.kind = leaf == "dout/set" ? CommandKind::SetDout : CommandKind::SetDefault;
    command.value = Byte(Field(payload, "value"));
    return command;
  }
  if (leaf.rfind("dout/", 0) == 0 && leaf.size() > 9 && EndsWith(leaf, "/set")) {
    command.kind = CommandKind::SetDoutBit;
    command.bit = OutputBit(leaf.substr(5, leaf.size() - 9));
    command.on = Bit(Field(payload, "value"));
    return command;
  }
  if (leaf.rfind("counter/", 0) == 0 && leaf.size() > 15 && EndsWith(leaf, "/action")) {
    const std::string counter = leaf.substr(8, leaf.size() - 15);
    if (counter != "0" && counter != "1") throw Refusal{"no counter " + counter + " (0 or 1)"};
    command.kind = CommandKind::Counter;
    command.counter = counter == "0" ? 0 : 1;
    command.action = CounterAction(payload);
    return command;
  }
  if (leaf == "firmware/upgrade") {
    if (Word(Field(payload, "action"), "action") != "upgrade") {
      throw Refusal{"the upgrade payload is \"upgrade\" or {\"action\":\"upgrade\"}"};
    }
    command.kind = CommandKind::Upgrade;
    return command;
  }
  throw Refusal{"no command on topic '" + leaf + "'"};
}

}  // namespace

ParsedCommand ParseCommand(const std::string& leaf, const std::string& payload, bool allowUpgrade) {
  ParsedCommand parsed;
  if (leaf == "firmware/upgrade" && !allowUpgrade) {
    parsed.error =
        "the firmware upgrade is not taken unless the service allows it ([service] "
        "allow-upgrade = true, or tolvard --allow-upgrade)";
    return parsed;
  }
  try {
    const json decoded = Decode(payload);
    if (decoded.is_object()) {
      const auto id = decoded.find("id");
      if (id != decoded.end() && (id->is_string() || id->is_number())) parsed.id = *id;
    }
    parsed.command = CommandOf(leaf, decoded);
    parsed.ok = true;
  } catch (const Refusal& refusal) {
    parsed.error = refusal.message;
  }
  return parsed;
}

}  // namespace tolvard
