// SPDX-License-Identifier: MIT
// Test-only controls of the Windows waits: which way each wait went, and taking the better
// ways away so the others can be tried. A Windows test program links the library's objects
// directly; the shipped DLL exports none of this (TOLVAR.def).
#pragma once

// The ways a wait can go, best first.
enum class WaitTimer { HighResolution, TimerPeriod, PlainSleep, Count };

// How many waits went that way since the last ResetWaitCounts.
unsigned long WaitsBy(WaitTimer timer);
void ResetWaitCounts();
// Loops that begin from now on go no better way than best (HighResolution: every way).
void LimitWaitTimers(WaitTimer best);
