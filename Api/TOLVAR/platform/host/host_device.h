// SPDX-License-Identifier: MIT
// A device of the host's table of serial devices, as the device-setup and registry calls
// present it, and the property bytes those calls hand back.
#pragma once

#include <optional>
#include <string>
#include <vector>

struct HostDevice {
  std::optional<std::wstring> portName;  // the "PortName" value
  // When set, "PortName" is these bytes as stored (REG_BINARY), in place of portName: the
  // registry hands them back as they are, with no terminator added.
  std::optional<std::vector<unsigned char>> portNameBytes;
  std::optional<std::vector<unsigned char>> hardwareIds;  // SPDRP_HARDWAREID bytes
  std::optional<std::vector<unsigned char>> location;     // SPDRP_LOCATION_INFORMATION bytes
};
// Narrow text as wide, byte for byte: the sources check their texts are ASCII.
std::wstring Widen(const std::string& text);
// A REG_MULTI_SZ property: each string with its terminator, then one more.
std::vector<unsigned char> HostMultiStringProperty(const std::vector<std::wstring>& strings);
// A REG_SZ property: the text and its terminator.
std::vector<unsigned char> HostStringProperty(const std::wstring& text);
