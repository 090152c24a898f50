// The host's table of serial devices, taken fresh at every enumeration from its sources:
// the tests' fixture, the USB serial terminals in sysfs, then the boards announced by the
// simulator.
#pragma once

#include <vector>

#include "host_test_hooks.h"

std::vector<HostDevice> CollectHostDevices();
