// SPDX-License-Identifier: MIT
// Test-only controls of the host layer: make any call fail at its Nth use with the error of
// the test's choice, once or from then on; read how often each call ran and how many objects
// are open; give the device table a fixture of devices.
// Tests link the library's objects directly; the shipped libtolvar exports none of this.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "host_call_table.h"
#include "host_device.h"
#include "host_handles.h"
#include "win_types.h"

// How often the call ran since the last HostResetCalls. Calls are counted from a test's first
// HostResetCalls or HostFailCallAt on (until HostStopCountingCalls), so a count is only read
// after one of them.
unsigned long HostCallCount(HostCall call);
// How long an armed fault lasts: its one use, or that use and every later one until
// HostResetCalls.
enum class HostFaultSpan { OneUse, EveryLaterUse };
// The nth use of the call from now on fails (1: the next one; 0 disarms), leaving error as the
// call's error, as a real failure of that kind would. One fault per call at a time; arming
// replaces the one before. A counted-only call (see the call table) is never armed.
void HostFailCallAt(HostCall call, unsigned long nth, DWORD error = ERROR_GEN_FAILURE,
                    HostFaultSpan span = HostFaultSpan::OneUse);
// Every WriteFile from now on writes at most bytes and reports success, as a Windows port does
// when its write time-out passes; HostWriteLimitNone lifts the limit.
constexpr unsigned long HostWriteLimitNone = ~0ul;
void HostLimitWrites(unsigned long bytes);
// All counts to zero, every armed fault removed; calls are counted from now on.
void HostResetCalls();
// As HostResetCalls, and no call is counted any more, as in the shipped library: for the
// benchmark, which measures the library without the tests' instruments.
void HostStopCountingCalls();
// Objects open now: ports, registry keys, device information sets, heap blocks.
unsigned long HostOpenObjects(HostObject object);
// The host's handles carry a generation per slot that wraps to 1 past this limit.
unsigned long long HostHandleGenerationLimit();
// Puts every free slot's generation at generation (at most the limit), so a test reaches the
// wrap without cycling through it.
void HostSetHandleGenerations(unsigned long long generation);

// Devices listed before every other source, at every enumeration, until replaced.
void HostSetFixtureDevices(std::vector<HostDevice> devices);
// Where the system's serial devices are looked for (on Linux the sysfs root); empty restores
// the system's own.
void HostSetSysfsRoot(const std::string& root);
// Where announced boards are looked for; empty restores the default directory.
void HostSetAnnounceDirectory(const std::string& directory);
// Runs hook(port) inside CreateFileW just before the port is opened, until replaced (an empty
// hook removes it): the moment between a search and the open of what it found.
void HostSetBeforePortOpen(std::function<void(const std::string& port)> hook);
