// SPDX-License-Identifier: MIT
// A command handed to a unit's owner and waited for, for front-ends that answer each request
// on a thread of their own (HTTP, Modbus). The wait is bounded; a command still queued when it
// runs out is applied all the same, and its late result is dropped.
#pragma once

#include <chrono>

#include "unit_owner.h"

namespace tolvard {

enum class WaitEnd {
  Done,      // applied (or answered as stopped): see done
  Refused,   // the queue was full or the owner is stopping; nothing was queued
  TimedOut,  // not done within the bound; it stays queued and is applied later
};

struct WaitedCommand {
  WaitEnd end = WaitEnd::Refused;
  CommandDone done;  // when end is Done
};

WaitedCommand SubmitAndWait(UnitOwner& owner, const Command& command,
                            std::chrono::milliseconds bound);

}  // namespace tolvard
