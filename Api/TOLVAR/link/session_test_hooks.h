// SPDX-License-Identifier: MIT
// Test-only controls of the session lock. Tests link the library's objects directly; the
// shipped libtolvar exports none of this.
#pragma once

#include <cstdint>

// The ticket the next caller to take a place draws, so that a test reaches the wrap of the
// tickets without drawing them all.
void SetNextSessionTicketForTests(uint32_t ticket);

// Null unless a test sets it: called by the outermost release of SessionLock after its last run
// of waiting closes and just before it lets go, the moment in which a close queued and given up
// on would be missed but for the look after the release.
extern void (*BeforeSessionLetGoForTests)();
