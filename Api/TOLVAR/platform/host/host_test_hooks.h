// Test-only controls of the host layer: make any call fail at its Nth use, read how often each
// call ran and how many objects are open, and give the device table a fixture of devices.
// Tests link the library's objects directly; the shipped libtolvar exports none of this.
#pragma once

#include <optional>
#include <string>
#include <vector>

enum class HostCall : unsigned {
  TryEnterCriticalSection,
  Sleep,
  HeapAlloc,
  HeapFree,
  CreateFileW,
  CloseHandle,
  ReadFile,
  WriteFile,
  ClearCommError,
  SetCommState,
  SetCommTimeouts,
  SetCommMask,
  SetupDiGetClassDevsW,
  SetupDiEnumDeviceInfo,
  SetupDiOpenDevRegKey,
  RegQueryValueExW,
  RegCloseKey,
  SetupDiGetDeviceRegistryPropertyW,
  SetupDiDestroyDeviceInfoList,
  Count
};

enum class HostObject : unsigned { Port, RegistryKey, DeviceInfoSet, HeapBlock, Count };

const char* HostCallName(HostCall call);
unsigned long HostCallCount(HostCall call);
// The nth use of the call from now on fails (1: the next one). One fault per call at a time.
// Sleep and the releasing calls (HeapFree, CloseHandle, RegCloseKey,
// SetupDiDestroyDeviceInfoList) are counted only: they never fail, so a test never leaks.
void HostFailCallAt(HostCall call, unsigned long nth);
// All counts to zero, every armed fault removed.
void HostResetCalls();
// Objects open now: ports, registry keys, device information sets, heap blocks.
unsigned long HostOpenObjects(HostObject object);
// The host's handles carry a generation per slot that wraps to 1 past this limit.
unsigned long long HostHandleGenerationLimit();
// Puts every free slot's generation at generation (at most the limit), so a test reaches the
// wrap without cycling through it.
void HostSetHandleGenerations(unsigned long long generation);

// A device of the host's table, as the device-setup calls present it.
struct HostDevice {
  std::optional<std::wstring> portName;                 // the "PortName" value
  // When set, "PortName" is these bytes as stored (REG_BINARY), in place of portName: the
  // registry hands them back as they are, with no terminator added.
  std::optional<std::vector<unsigned char>> portNameBytes;
  std::optional<std::vector<unsigned char>> hardwareIds;  // SPDRP_HARDWAREID bytes
  std::optional<std::vector<unsigned char>> location;     // SPDRP_LOCATION_INFORMATION bytes
};
std::vector<unsigned char> HostMultiStringProperty(const std::vector<std::wstring>& strings);
std::vector<unsigned char> HostStringProperty(const std::wstring& text);

// Devices listed before every other source, at every enumeration, until replaced.
void HostSetFixtureDevices(std::vector<HostDevice> devices);
// Where sysfs is looked for; empty restores "/sys".
void HostSetSysfsRoot(const std::string& root);
// Where announced boards are looked for; empty restores the default directory.
void HostSetAnnounceDirectory(const std::string& directory);
