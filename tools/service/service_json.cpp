// SPDX-License-Identifier: MIT
#include "service_json.h"

#include <algorithm>

#include "counter_action_text.h"
#include "history_time.h"
#include "number_text.h"
#include "result_text.h"
#include "unit_json.h"
#include "unit_text.h"

namespace tolvard {

using nlohmann::json;

namespace {

struct ErrorText {
  ErrorCode code;
  const char* name;
};
constexpr ErrorText ErrorNames[] = {
    {ErrorCode::Malformed, "malformed"},
    {ErrorCode::UnknownOp, "unknown-op"},
    {ErrorCode::BadArgument, "bad-argument"},
    {ErrorCode::LineTooLong, "line-too-long"},
    {ErrorCode::QueueFull, "queue-full"},
    {ErrorCode::UpgradeNotAllowed, "upgrade-not-allowed"},
    {ErrorCode::NotPermitted, "not-permitted"},
    {ErrorCode::TooManyClients, "too-many-clients"},
    {ErrorCode::Idle, "idle"},
    {ErrorCode::UnitUnavailable, "unit-unavailable"},
    {ErrorCode::BoardFailed, "board-failed"},
    {ErrorCode::Stopping, "stopping"},
    {ErrorCode::HistoryOff, "history-off"},
    {ErrorCode::HistoryFailed, "history-failed"},
};

// The byte of a request: a number 0..255, or text as a person writes it ("0xA5", "165").
bool ByteOf(const json& v, uint8_t& out) {
  uint32_t value = 0;
  if (v.is_number_unsigned() && v.get<uint64_t>() <= 255) {
    out = static_cast<uint8_t>(v.get<uint64_t>());
    return true;
  }
  if (v.is_string() && ParseNumber(v.get<std::string>(), 255, value)) {
    out = static_cast<uint8_t>(value);
    return true;
  }
  return false;
}

bool IntegerIn(const json& v, int64_t low, int64_t high, int64_t& out) {
  if (!v.is_number_integer()) return false;
  const int64_t value = v.get<int64_t>();
  if (value < low || value > high) return false;
  out = value;
  return true;
}

struct OpName {
  const char* name;
  Op op;
  CommandKind kind;
};
constexpr OpName Ops[] = {
    {"hello", Op::Hello, CommandKind::Read},
    {"status", Op::Status, CommandKind::Read},
    {"get", Op::Get, CommandKind::Read},
    {"set-dout", Op::Command, CommandKind::SetDout},
    {"set-dout-bit", Op::Command, CommandKind::SetDoutBit},
    {"set-default", Op::Command, CommandKind::SetDefault},
    {"counter", Op::Command, CommandKind::Counter},
    {"upgrade", Op::Command, CommandKind::Upgrade},
    {"subscribe", Op::Subscribe, CommandKind::Read},
    {"unsubscribe", Op::Unsubscribe, CommandKind::Read},
    {"history", Op::History, CommandKind::Read},
};

std::string OpChoices() {
  std::string all;
  for (const OpName& op : Ops) all += (all.empty() ? "" : ", ") + std::string(op.name);
  return all;
}

bool Fail(RequestError& error, ErrorCode code, const std::string& message) {
  error.code = code;
  error.message = message;
  return false;
}

}  // namespace

const char* ErrorName(ErrorCode code) {
  for (const ErrorText& text : ErrorNames) {
    if (text.code == code) return text.name;
  }
  return "unknown";
}

std::string Line(const json& message) {
  // Texts from a board are UTF-8 already; anything else is replaced rather than refused.
  return message.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

json ErrorAnswer(const json& id, ErrorCode code, const std::string& message) {
  return {{"id", id},
          {"error",
           {{"code", static_cast<int>(code)}, {"name", ErrorName(code)}, {"message", message}}}};
}

json ResultAnswer(const json& id, const json& result) { return {{"id", id}, {"result", result}}; }

json UnitEvent(const unitwatch::UnitSnapshot& snapshot) {
  return {{"event", "unit"}, {"unit", unitwatch::UnitJson(snapshot)}};
}

bool ParseRequest(const std::string& line, const std::vector<int32_t>& units, bool allowUpgrade,
                  Request& request, RequestError& error) {
  const json message = json::parse(line, nullptr, false);
  if (message.is_discarded() || !message.is_object()) {
    return Fail(error, ErrorCode::Malformed, "a request is one JSON object on one line");
  }
  request.id = message.contains("id") ? message["id"] : json(nullptr);
  if (!message.contains("op") || !message["op"].is_string()) {
    return Fail(error, ErrorCode::Malformed, "a request names its op: " + OpChoices());
  }
  const std::string op = message["op"].get<std::string>();
  const OpName* known = nullptr;
  for (const OpName& name : Ops) {
    if (op == name.name) known = &name;
  }
  if (known == nullptr) {
    return Fail(error, ErrorCode::UnknownOp, "no op " + op + "; the ops are " + OpChoices());
  }
  request.op = known->op;
  request.command = Command{};
  request.command.kind = known->kind;
  const std::string unitChoices = UnitChoices(", ", " or ");
  auto served = [&](const json& v, int32_t& unit) {
    int64_t number = 0;
    if (!IntegerIn(v, INT32_MIN, INT32_MAX, number) ||
        std::find(units.begin(), units.end(), static_cast<int32_t>(number)) == units.end()) {
      return false;
    }
    unit = static_cast<int32_t>(number);
    return true;
  };

  if (request.op == Op::Hello || request.op == Op::Status) return true;
  if (request.op == Op::History) {
    std::string why;
    if (!ParseHistoryQuery(message, units, WallClockUs(), request.history, why)) {
      return Fail(error, ErrorCode::BadArgument, "history: " + why);
    }
    return true;
  }
  if (request.op == Op::Subscribe || request.op == Op::Unsubscribe) {
    request.units.clear();
    if (message.contains("unit")) {
      int32_t unit = 0;
      if (!served(message["unit"], unit)) {
        return Fail(error, ErrorCode::BadArgument, "unit must be a unit served: " + unitChoices);
      }
      request.units.push_back(unit);
    } else {
      request.units = units;
    }
    return true;
  }
  if (!message.contains("unit") || !served(message["unit"], request.unit)) {
    return Fail(error, ErrorCode::BadArgument, op + " needs unit, a unit served: " + unitChoices);
  }
  Command& command = request.command;
  int64_t number = 0;
  switch (command.kind) {
    case CommandKind::Read:
    case CommandKind::SetDoutBits:  // no op of the local API asks for it
      break;
    case CommandKind::SetDout:
    case CommandKind::SetDefault:
      if (!message.contains("value") || !ByteOf(message["value"], command.value)) {
        return Fail(error, ErrorCode::BadArgument,
                    op + " needs value, a byte 0..255 (a number, or text such as \"0xA5\")");
      }
      break;
    case CommandKind::SetDoutBit:
      if (!message.contains("bit") || !IntegerIn(message["bit"], 0, 7, number)) {
        return Fail(error, ErrorCode::BadArgument, op + " needs bit, 0..7");
      }
      command.bit = static_cast<int>(number);
      if (!message.contains("on") || !message["on"].is_boolean()) {
        return Fail(error, ErrorCode::BadArgument, op + " needs on, true or false");
      }
      command.on = message["on"].get<bool>();
      break;
    case CommandKind::Counter: {
      if (!message.contains("counter") || !IntegerIn(message["counter"], 0, 1, number)) {
        return Fail(error, ErrorCode::BadArgument, op + " needs counter, 0 or 1");
      }
      command.counter = static_cast<int32_t>(number);
      const json& action = message.contains("action") ? message["action"] : json(nullptr);
      const std::string words = action.is_string() ? action.get<std::string>() : "";
      int32_t code = CounterActionNamed(words, ' ');
      if (code < 0) code = CounterActionNamed(words, '-');
      if (code < 0) {
        return Fail(error, ErrorCode::BadArgument,
                    op + " needs action, one of " + CounterActionChoices());
      }
      command.action = code;
      break;
    }
    case CommandKind::Upgrade:
      if (!allowUpgrade) {
        return Fail(error, ErrorCode::UpgradeNotAllowed,
                    "the firmware upgrade request is not allowed by the configuration "
                    "(allow-upgrade in [service])");
      }
      break;
  }
  return true;
}

json DoneAnswer(const json& id, CommandKind kind, const CommandDone& done) {
  if (done.stopped) {
    return ErrorAnswer(id, ErrorCode::Stopping, "the service stopped; nothing was sent");
  }
  // A reading answers with the unit whatever its state: the state says what became of it.
  if (kind == CommandKind::Read) return ResultAnswer(id, unitwatch::UnitJson(done.snapshot));
  const std::string unit = "unit " + std::to_string(done.snapshot.unit);
  if (!done.outcome.sent) {
    json answer = ErrorAnswer(
        id, ErrorCode::UnitUnavailable,
        unit + ": " + unitwatch::UnitStateWords(done.outcome.state) + "; nothing was sent");
    answer["error"]["state"] = unitwatch::UnitStateName(done.outcome.state);
    return answer;
  }
  if (done.outcome.result != ResultOk) {
    json answer = ErrorAnswer(
        id, ErrorCode::BoardFailed,
        unit + ": " + ResultName(done.outcome.result) + ": " + ResultMeaning(done.outcome.result));
    answer["error"]["result"] = done.outcome.result;
    return answer;
  }
  return ResultAnswer(id, unitwatch::UnitJson(done.snapshot));
}

}  // namespace tolvard
