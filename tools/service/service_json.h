// SPDX-License-Identifier: MIT
// What the local API says, as JSON: a unit, an error, and requests read into commands for the
// unit owners. Front-ends that speak JSON take the same encoder, so a unit reads the same
// everywhere.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "history_query.h"
#include "unit_owner.h"
#include "unit_watch.h"

namespace tolvard {

// The local API's errors, each a number and a name that stay as they are.
enum class ErrorCode {
  Malformed = 1,          // not a JSON object, or a field of the wrong kind
  UnknownOp = 2,          // no such op
  BadArgument = 3,        // a unit, value, bit, counter or action out of range
  LineTooLong = 4,        // the request line was longer than the bound; it was discarded
  QueueFull = 5,          // the unit's command queue is full; nothing was queued
  UpgradeNotAllowed = 6,  // the configuration does not allow the firmware upgrade request
  NotPermitted = 7,       // this user may not use the service
  TooManyClients = 8,     // every place is taken
  Idle = 9,               // no complete request within the idle time
  UnitUnavailable = 10,   // the unit's board could not be opened; nothing was sent
  BoardFailed = 11,       // the command was sent, and the board refused it or did not answer
  Stopping = 12,          // the service stopped before the command was applied
  HistoryOff = 13,        // the service records no history ([history] enabled = false)
  HistoryFailed = 14,     // the history could not answer (the store unreadable, too long a query)
};
const char* ErrorName(ErrorCode code);

std::string Line(const nlohmann::json& message);  // one line, newline-terminated
nlohmann::json ErrorAnswer(const nlohmann::json& id, ErrorCode code, const std::string& message);
nlohmann::json ResultAnswer(const nlohmann::json& id, const nlohmann::json& result);

// One line of a subscription's stream: the unit as every program shows it (unit_json.h).
nlohmann::json UnitEvent(const unitwatch::UnitSnapshot& snapshot);

enum class Op { Hello, Status, Get, Command, Subscribe, Unsubscribe, History };

struct Request {
  nlohmann::json id;  // as the client gave it, or null
  Op op = Op::Hello;
  int32_t unit = 0;            // Get and Command
  std::vector<int32_t> units;  // Subscribe, Unsubscribe: the units named, or every served unit
  Command command;
  HistoryQuery history;  // History
};

struct RequestError {
  ErrorCode code = ErrorCode::Malformed;
  std::string message;
};

// Reads one request line. units: those the service serves. False with error (and request.id
// when the line gave one) when it is not a request the service takes.
bool ParseRequest(const std::string& line, const std::vector<int32_t>& units, bool allowUpgrade,
                  Request& request, RequestError& error);

// The answer to a command or get once its unit owner is done with it.
nlohmann::json DoneAnswer(const nlohmann::json& id, CommandKind kind, const CommandDone& done);

}  // namespace tolvard
