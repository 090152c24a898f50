// SPDX-License-Identifier: MIT
// Inside the host layer: every call passes through here first, to be counted and, when a test
// armed it, to fail with the error the test chose.
#pragma once

#include "host_call_table.h"
#include "win_types.h"

// Counts a use of the call, while a test counts calls (host_test_hooks.h). True when this use
// is to fail: error then holds the error the call is to leave. A counted-only call never fails.
bool HostCallFails(HostCall call, DWORD& error);
// Counts a use of a counted-only call, as above.
void HostCountCall(HostCall call);
