// SPDX-License-Identifier: MIT
#include "control.h"

#include <cstdint>
#include <sstream>
#include <vector>

#include "number_text.h"

namespace boardsim {
namespace {

const char* Help =
    "ok commands: inputs UNIT VALUE | pulse UNIT COUNTER [N] | count UNIT COUNTER VALUE | "
    "answer UNIT normal|silent|error|xoff | unplug UNIT | plug UNIT | status [UNIT] | help";

constexpr int HoldBoundMs = 5000;

const char* EdgeName(CounterEdge edge) {
  switch (edge) {
    case CounterEdge::Rising:
      return "rising";
    case CounterEdge::Falling:
      return "falling";
    default:
      return "both";
  }
}

}  // namespace

PtyBoard* BoardControl::BoardOf(const std::string& unitText, int& unit, std::string& error) {
  // Any number is read; whether it is a unit is for the boards served to say.
  uint32_t number = 0;
  const auto found = ParseNumber(unitText, INT32_MAX, number)
                         ? boards_.find(static_cast<int>(number))
                         : boards_.end();
  if (found == boards_.end()) {
    error = "error: no unit " + unitText + " is served";
    return nullptr;
  }
  unit = found->first;
  return found->second;
}

std::string BoardControl::Status(int unit) {
  PtyBoard* board = boards_[unit];
  std::ostringstream out;
  out << "unit " << unit << " port " << (board->Plugged() ? board->DevicePath() : "-");
  board->WithFirmware([&](Firmware& f) {
    out << " outputs " << HexText(f.outputs, 2) << " default " << HexText(f.outputDefault, 2)
        << " inputs " << HexText(f.inputs, 4);
    for (int i = 0; i < 2; ++i) {
      const CounterState& c = f.counters[i];
      out << " counter" << i << " " << c.count << " " << (c.running ? "running" : "stopped") << " "
          << EdgeName(c.edge) << " debounce-" << (c.debounce ? "on" : "off");
    }
    out << " upgrade " << (f.upgradeRequested ? "requested" : "no");
    return 0;
  });
  return out.str();
}

std::string BoardControl::Execute(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  if (words.empty()) return "error: empty line";
  const std::string& verb = words[0];
  if (verb == "help") return Help;
  if (verb == "status" && words.size() == 1) {
    std::string all;
    for (const auto& entry : boards_) all += (all.empty() ? "ok " : "; ") + Status(entry.first);
    return all;
  }
  if (words.size() < 2) return "error: " + verb + " needs a unit (try help)";
  std::string error;
  int unit = 0;
  PtyBoard* board = BoardOf(words[1], unit, error);
  if (board == nullptr) return error;
  uint32_t a = 0;
  uint32_t b = 0;
  if (verb == "status" && words.size() == 2) return "ok " + Status(unit);
  if (verb == "inputs" && words.size() == 3 && ParseNumber(words[2], 0xFFFF, a)) {
    board->WithFirmware([a](Firmware& f) { return f.inputs = static_cast<uint16_t>(a); });
    return "ok";
  }
  if (verb == "pulse" && (words.size() == 3 || words.size() == 4) && ParseNumber(words[2], 1, a) &&
      (words.size() == 3 || ParseNumber(words[3], 1000000, b))) {
    const uint32_t times = words.size() == 3 ? 1 : b;
    board->WithFirmware([a, times](Firmware& f) {
      for (uint32_t i = 0; i < times; ++i) f.PulseCounterInput(static_cast<int>(a));
      return 0;
    });
    return "ok";
  }
  if (verb == "count" && words.size() == 4 && ParseNumber(words[2], 1, a) &&
      ParseNumber(words[3], 0x7FFFFFFF, b)) {
    board->WithFirmware(
        [a, b](Firmware& f) { return f.counters[a].count = static_cast<int32_t>(b); });
    return "ok";
  }
  if (verb == "answer" && words.size() == 3) {
    BoardBehaviour behaviour;
    if (words[2] == "silent") {
      behaviour.silent = true;
    } else if (words[2] == "error") {
      behaviour.status = "ERROR";
    } else if (words[2] == "xoff") {
      behaviour.holdHostWrites = true;
    } else if (words[2] != "normal") {
      return "error: answer takes normal, silent, error or xoff";
    }
    board->SetBehaviour(behaviour);
    // Answered once a hold is in force or gone, so whoever asked can count on it.
    if (board->Plugged() && !board->WaitHostWritesHeld(behaviour.holdHostWrites, HoldBoundMs)) {
      return "error: unit " + words[1] + " could not " +
             (behaviour.holdHostWrites ? "stop" : "let go of") + " the host's writes";
    }
    return "ok";
  }
  if (verb == "unplug" && words.size() == 2) {
    board->Unplug();
    return "ok";
  }
  if (verb == "plug" && words.size() == 2) {
    if (board->Plugged()) return "ok";
    return board->Plug(error) ? "ok " + board->DevicePath() : "error: " + error;
  }
  return "error: cannot read '" + line + "' (try help)";
}

}  // namespace boardsim
