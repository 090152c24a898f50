// SPDX-License-Identifier: MIT
// Finds the COM port of a unit (see board_units.h) among the present COM-port devices.
#pragma once

#include <cstdint>

#include "session.h"

constexpr int DevicePathCapacity = 16;  // wide characters: "\\.\" and a name of up to 11

// True: path holds "\\.\" and the unit's port name, zero-terminated. False: no such board;
// path's contents are then undefined, but never written past DevicePathCapacity.
bool FindBoardPort(int32_t unit, wchar_t* path);
