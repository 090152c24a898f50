// Inside the host layer: every call passes through HostCallEnter, which counts it and tells
// whether a test armed it to fail this time.
#pragma once

#include "host_test_hooks.h"

bool HostCallEnter(HostCall call);
