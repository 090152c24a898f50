// SPDX-License-Identifier: MIT
// Closes that CloseRudo could not carry out because another caller held SessionLock. They
// are kept here, outside the lock, and carried out by whoever holds the lock next, at its
// outermost entry or release (session.h), so a close is never lost and never cuts off a
// transaction. Only the queue: it knows nothing of the session.
#pragma once

#include <cstddef>

#include "../platform/platform.h"

// Entries pile up only during one unbroken hold of the lock: every outermost entry and
// release carries them all out. During a hold no port can be opened (that needs the lock),
// so the handles that can wait are those open when the hold began: one per unit, since a
// port opens once at a time, and more only if a unit came back under another port name
// while the old handle was kept. A handle already waiting is not recorded again, so only
// distinct values that are no open port could fill the rest.
constexpr std::size_t PendingCloseCapacity = 16;

// Records a close of handle (valid by the handle-validity rule) for whoever holds the lock
// next. False when every entry is taken: the close then happens only if the caller gets the
// lock itself. Needs no lock.
bool QueuePendingClose(HANDLE handle);

// Whether a close waits, asked by a caller that has just let go of the lock: a close queued
// while it held the lock, whose tries may all have failed against that hold, is seen.
bool ClosesWaitingAfterRelease();

// Takes one waiting close off the queue: its handle, or null when none waits.
HANDLE TakePendingClose();
