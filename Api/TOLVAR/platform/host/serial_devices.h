// SPDX-License-Identifier: MIT
// The USB serial ports of this system, each presented as Windows presents a USB CDC port:
// hardware ids (most specific first), location and port name, as the board search reads them.
// One source file per system implements this, chosen by CMake (on Linux
// sysfs_serial_devices.cpp), so a port to another system adds a file and edits none.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "host_device.h"

// root: where the system's device information is read from; empty for the system's own
// (tests point it at a tree of their making). A port that cannot be read is left out. What is
// handed back is never changed afterwards, so it may be shared: a system whose ports have not
// changed since the last call gets what that call found.
std::shared_ptr<const std::vector<HostDevice>> ListSerialDevices(const std::string& root);
