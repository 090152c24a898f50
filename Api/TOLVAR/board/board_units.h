// SPDX-License-Identifier: MIT
// Where boards are found: the hardware id every board carries, and each unit with the USB
// location its board reports. The one list of units: the library, the simulator and the tools
// all ask it, so a unit is added here and nowhere else.
#pragma once

#include <cstdint>

// Each text twice, narrow for the simulator and the tools, wide for the device search.
#define TOLVAR_NARROW_AND_WIDE(text) text, L"" text

struct BoardUnit {
  int32_t number;
  const char* location;
  const wchar_t* wideLocation;
};

constexpr BoardUnit BoardUnits[] = {
    {1, TOLVAR_NARROW_AND_WIDE("Port_#0007.Hub_#0001")},
    {2, TOLVAR_NARROW_AND_WIDE("Port_#0008.Hub_#0001")},
};

struct BoardIdentity {
  const char* hardwareId;
  const wchar_t* wideHardwareId;
};
constexpr BoardIdentity BoardHardware = {TOLVAR_NARROW_AND_WIDE("USB\\VID_0483&PID_5740")};

#undef TOLVAR_NARROW_AND_WIDE

// The unit of that number, or null when there is none.
constexpr const BoardUnit* FindBoardUnit(int32_t number) {
  for (const BoardUnit& unit : BoardUnits) {
    if (unit.number == number) return &unit;
  }
  return nullptr;
}
