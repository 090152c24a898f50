// Finds the COM port of unit 1 or 2 among the present COM-port devices.
#pragma once

#include <cstdint>

#include "session.h"

constexpr int DevicePathCapacity = 16;  // wide characters: "\\.\" and a name of up to 11
constexpr wchar_t BoardHardwareId[] = L"USB\\VID_0483&PID_5740";

// The location text of a unit, or null for any unit other than 1 and 2.
const wchar_t* UnitLocation(int32_t unit);

// True: path holds "\\.\" and the unit's port name, zero-terminated. False: no such board;
// path's contents are then undefined, but never written past DevicePathCapacity.
bool FindBoardPort(int32_t unit, wchar_t* path);
