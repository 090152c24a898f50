// SPDX-License-Identifier: MIT
#include "owner_access.h"

#include "command_wait.h"

namespace tolvard {
namespace modbus {

namespace {

// A reading is due at every interval; this leaves room for the reading itself and a command
// or two queued before it.
constexpr std::chrono::milliseconds FreshSlack{100};

uint8_t WaitException(const WaitedCommand& waited) {
  // Refused: the queue is full (or the service is stopping); nothing was queued.
  if (waited.end == WaitEnd::Refused) return DeviceBusy;
  // Not done within the bound: no answer from the board to give.
  if (waited.end == WaitEnd::TimedOut) return DeviceFailure;
  return 0;
}

}  // namespace

uint8_t OwnerAccess::Read(int32_t unit, unitwatch::UnitSnapshot& snapshot) {
  UnitOwner& owner = *owners_.at(unit);
  const auto latest = hub_.Latest(unit);
  const auto fresh = owner.Settings().interval * 2 + FreshSlack;
  if (latest && ReadException(*latest) == 0 &&
      std::chrono::steady_clock::now() - latest->readAt <= fresh) {
    snapshot = *latest;
    return 0;
  }
  Command read;
  read.kind = CommandKind::Read;
  const WaitedCommand waited = SubmitAndWait(owner, read, wait_);
  if (const uint8_t exception = WaitException(waited)) return exception;
  if (waited.done.stopped) return DeviceFailure;
  snapshot = waited.done.snapshot;
  return ReadException(snapshot);
}

std::optional<unitwatch::UnitSnapshot> OwnerAccess::Latest(int32_t unit) const {
  return hub_.Latest(unit);
}

uint8_t OwnerAccess::Run(int32_t unit, const Command& command) {
  Command sent = command;
  sent.from.frontEnd = "modbus";  // for the history: which way the command came
  const WaitedCommand waited = SubmitAndWait(*owners_.at(unit), sent, wait_);
  if (const uint8_t exception = WaitException(waited)) return exception;
  return CommandException(waited.done);
}

}  // namespace modbus
}  // namespace tolvard
