// SPDX-License-Identifier: MIT
#include "discovery.h"

#include <cwchar>

#include "../board/board_units.h"
#include "bounded_text.h"

namespace {

constexpr GUID ComPortInterface = {
    0x86E0D1E0, 0x8089, 0x11D0, {0x9C, 0xE4, 0x08, 0x00, 0x3E, 0x30, 0x1F, 0x73}};
constexpr wchar_t DevicePrefix[] = L"\\\\.\\";
constexpr int DevicePrefixLength = 4;

// Searches a property buffer of bytes for text, as one wide string ending at the buffer's
// first zero character or at its end, whichever comes first.
bool PropertyContains(const BYTE* buffer, DWORD bytes, const wchar_t* text) {
  const auto* chars = reinterpret_cast<const wchar_t*>(buffer);
  const std::size_t count = bytes / sizeof(wchar_t);
  std::size_t length = 0;
  while (length < count && chars[length] != L'\0') ++length;
  const std::size_t textLength = std::wcslen(text);
  for (std::size_t start = 0; start + textLength <= length; ++start) {
    if (std::wmemcmp(chars + start, text, textLength) == 0) return true;
  }
  return false;
}

// Reads one property of the device and tells whether it contains text. Any failure, the
// size query succeeding with no buffer or the buffer not being allocated, skips the device.
bool PropertyOfDeviceContains(HDEVINFO set, SP_DEVINFO_DATA* device, DWORD property,
                              const wchar_t* text) {
  DWORD size = 0;
  if (SetupDiGetDeviceRegistryPropertyW(set, device, property, nullptr, nullptr, 0, &size)) {
    return false;
  }
  auto* buffer = static_cast<BYTE*>(HeapAlloc(GetProcessHeap(), 0, size));
  if (buffer == nullptr) return false;
  const bool found =
      SetupDiGetDeviceRegistryPropertyW(set, device, property, nullptr, buffer, size, nullptr) &&
      PropertyContains(buffer, size, text);
  HeapFree(GetProcessHeap(), 0, buffer);
  return found;
}

// Reads "PortName" behind the prefix. The name counts only when its terminator lies among the
// bytes the registry returned: a value stored without one (as binary, or a string written
// without its zero) would otherwise be completed by whatever the path held, another
// device's name included. Too long, unterminated or empty: the device is skipped.
bool ReadPortName(HKEY key, wchar_t* path) {
  std::wmemset(path, L'\0', DevicePathCapacity);  // nothing of an earlier device's name stays
  if (!CopyBounded(path, DevicePathCapacity, DevicePrefix)) return false;
  wchar_t* name = path + DevicePrefixLength;
  constexpr DWORD nameCapacityBytes = (DevicePathCapacity - DevicePrefixLength) * sizeof(wchar_t);
  DWORD bytes = nameCapacityBytes;
  if (RegQueryValueExW(key, L"PortName", nullptr, nullptr, reinterpret_cast<BYTE*>(name), &bytes) !=
      ERROR_SUCCESS) {
    return false;
  }
  const DWORD returned = (bytes < nameCapacityBytes ? bytes : nameCapacityBytes) / sizeof(wchar_t);
  for (DWORD i = 0; i < returned; ++i) {
    if (name[i] == L'\0') return i > 0;
  }
  return false;
}

bool IsBoardOfUnit(HDEVINFO set, SP_DEVINFO_DATA* device, int32_t unit, wchar_t* path) {
  HKEY key = SetupDiOpenDevRegKey(set, device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_QUERY_VALUE);
  if (key == INVALID_HANDLE_VALUE) return false;
  const BoardUnit* board = FindBoardUnit(unit);
  const bool match =
      ReadPortName(key, path) &&
      PropertyOfDeviceContains(set, device, SPDRP_HARDWAREID, BoardHardware.wideHardwareId) &&
      board != nullptr &&
      PropertyOfDeviceContains(set, device, SPDRP_LOCATION_INFORMATION, board->wideLocation);
  RegCloseKey(key);
  return match;
}

}  // namespace

bool FindBoardPort(int32_t unit, wchar_t* path) {
  HDEVINFO set = SetupDiGetClassDevsW(&ComPortInterface, nullptr, nullptr,
                                      DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  if (set == INVALID_HANDLE_VALUE) return false;
  SP_DEVINFO_DATA device;
  device.cbSize = sizeof(SP_DEVINFO_DATA);
  bool found = false;
  for (DWORD index = 0; !found && SetupDiEnumDeviceInfo(set, index, &device); ++index) {
    found = IsBoardOfUnit(set, &device, unit, path);
  }
  SetupDiDestroyDeviceInfoList(set);
  return found;
}
