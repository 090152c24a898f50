// SPDX-License-Identifier: MIT
#include "firmware.h"

#include <cstdio>

namespace boardsim {
namespace {

FirmwareReply Accepted() { return FirmwareReply{"OK", false, ""}; }
FirmwareReply Refused() { return FirmwareReply{"ERROR", false, ""}; }
FirmwareReply Answer(std::string data) { return FirmwareReply{"OK", true, std::move(data)}; }

bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// One or two hexadecimal digits, either case.
bool ParseByte(const std::string& text, uint8_t& value) {
  if (text.empty() || text.size() > 2) return false;
  unsigned read = 0;
  for (char c : text) {
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    if (digit < 0) return false;
    read = read * 16 + static_cast<unsigned>(digit);
  }
  value = static_cast<uint8_t>(read);
  return true;
}

std::string Hex2(unsigned value) {
  char text[8];
  std::snprintf(text, sizeof text, "%02X", value & 0xFFu);
  return text;
}

}  // namespace

FirmwareReply Firmware::Handle(const std::string& line) {
  if (line == "AT") return Accepted();
  if (!StartsWith(line, "AT+")) return Refused();
  const std::string command = line.substr(2);
  if (command == "+FWVER?") return Answer("VER:" + version + ",BUILD:" + detail);
  if (command == "+FWUPG") {
    upgradeRequested = true;
    return Accepted();
  }
  uint8_t byte = 0;
  if (StartsWith(command, "+SETDOPORT=") && ParseByte(command.substr(11), byte)) {
    outputs = byte;
    return Accepted();
  }
  if (StartsWith(command, "+UPDSETDOPORT=") && ParseByte(command.substr(14), byte)) {
    outputDefault = byte;
    return Accepted();
  }
  if (command == "+GETIOPORT=DOP0") return Answer("DOP0=0x" + Hex2(outputs));
  if (command == "+GETIOPORT=DIP0,DIP1") {
    return Answer("DIP0=0x" + Hex2(inputs) + ",DIP1=0x" + Hex2(inputs >> 8u));
  }
  if (command == "+GETIOPORT=DIP0") return Answer("DIP0=0x" + Hex2(inputs));
  if (command == "+GETIOPORT=DIP1") return Answer("DIP1=0x" + Hex2(inputs >> 8u));
  for (const char* word : {"+GETCNT", "+RSTCNT", "+SETCNTDEB", "+SETCNT", "+CFGCNT"}) {
    if (StartsWith(command, word))
      return HandleCounter(word, command.substr(std::string(word).size()));
  }
  return Refused();
}

FirmwareReply Firmware::HandleCounter(const std::string& command, const std::string& argument) {
  if (argument.size() < 5 || !StartsWith(argument, "=CNT") ||
      (argument[4] != '0' && argument[4] != '1')) {
    return Refused();
  }
  CounterState& counter = counters[argument[4] - '0'];
  const std::string action = argument.substr(5);
  if (command == "+GETCNT" && action.empty()) return Answer(std::to_string(counter.count));
  if (command == "+RSTCNT" && action.empty()) {
    counter.count = 0;
    return Accepted();
  }
  if (command == "+SETCNT" && (action == ":START" || action == ":STOP" || action == ":RESTART")) {
    if (action == ":RESTART") counter.count = 0;
    counter.running = action != ":STOP";
    return Accepted();
  }
  if (command == "+CFGCNT") {
    if (action == ":RISING")
      counter.edge = CounterEdge::Rising;
    else if (action == ":FALLING")
      counter.edge = CounterEdge::Falling;
    else if (action == ":BOTH")
      counter.edge = CounterEdge::Both;
    else
      return Refused();
    return Accepted();
  }
  if (command == "+SETCNTDEB" && (action == ":ENABLE" || action == ":DISABLE")) {
    counter.debounce = action == ":ENABLE";
    return Accepted();
  }
  return Refused();
}

void Firmware::PulseCounterInput(int counter) {
  CounterState& state = counters[counter == 1 ? 1 : 0];
  if (!state.running) return;
  // A pulse has one rising and one falling edge.
  const uint32_t edges = state.edge == CounterEdge::Both ? 2u : 1u;
  state.count = static_cast<int32_t>(static_cast<uint32_t>(state.count) + edges);
}

}  // namespace boardsim
