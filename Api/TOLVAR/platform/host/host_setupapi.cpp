// SPDX-License-Identifier: MIT
// Device setup and registry calls over the host's device table, with the Windows semantics
// the port search relies on: sizes in bytes, a size query that fails with the size required.
#include <cstring>
#include <cwchar>
#include <memory>
#include <new>
#include <optional>
#include <vector>

#include "host_api.h"
#include "host_calls.h"
#include "host_device_table.h"
#include "host_handles.h"

namespace {

// The device-interface class of COM ports, and the setup class of ports.
constexpr GUID ComPortInterface = {
    0x86E0D1E0, 0x8089, 0x11D0, {0x9C, 0xE4, 0x08, 0x00, 0x3E, 0x30, 0x1F, 0x73}};
constexpr GUID PortsClass = {
    0x4D36E978, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};

// A set and the keys opened from it share one table, so a key stays valid after its set is
// destroyed, as on Windows, without copying the device.
using SharedTable = std::shared_ptr<const HostDeviceTable>;

struct DeviceSet {
  SharedTable devices;
};

struct DeviceKey {
  SharedTable devices;
  std::size_t index;
};

bool SameGuid(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }

DeviceSet* SetOf(HDEVINFO set) {
  return static_cast<DeviceSet*>(HostHandleLookup(set, HostObject::DeviceInfoSet));
}

// The device that data names within devices, or null with the last error set.
const HostDevice* DeviceOf(const DeviceSet* devices, PSP_DEVINFO_DATA data) {
  if (devices == nullptr) return nullptr;
  if (data == nullptr || data->cbSize != sizeof(SP_DEVINFO_DATA) ||
      data->Reserved >= devices->devices->Size()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return &(*devices->devices)[data->Reserved];
}

}  // namespace

HDEVINFO SetupDiGetClassDevsW(const GUID* classGuid, PCWSTR /*enumerator*/, HWND /*parent*/,
                              DWORD flags) {
  DWORD fault = ERROR_SUCCESS;
  if (HostCallFails(HostCall::SetupDiGetClassDevsW, fault)) {
    SetLastError(fault);
    return INVALID_HANDLE_VALUE;
  }
  if (classGuid == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  DeviceSet* set = new (std::nothrow) DeviceSet;
  if (set == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return INVALID_HANDLE_VALUE;
  }
  // Every device of the table is present and offers the COM-port interface; other classes
  // have none.
  const bool comPorts =
      (flags & DIGCF_DEVICEINTERFACE) != 0 && SameGuid(*classGuid, ComPortInterface);
  try {
    HostDeviceTable table;
    if (comPorts) {
      table = CollectHostDevices();
    } else {
      table.fixture = std::make_shared<const std::vector<HostDevice>>();
      table.system = table.fixture;
    }
    set->devices = std::make_shared<const HostDeviceTable>(std::move(table));
  } catch (...) {
    delete set;
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return INVALID_HANDLE_VALUE;
  }
  HDEVINFO handle = HostHandleAdd(HostObject::DeviceInfoSet, set);
  if (handle == nullptr) {
    delete set;
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return INVALID_HANDLE_VALUE;
  }
  return handle;
}

BOOL SetupDiEnumDeviceInfo(HDEVINFO set, DWORD index, PSP_DEVINFO_DATA data) {
  DWORD fault = ERROR_SUCCESS;
  if (HostCallFails(HostCall::SetupDiEnumDeviceInfo, fault)) {
    SetLastError(fault);
    return FALSE;
  }
  DeviceSet* devices = SetOf(set);
  if (devices == nullptr) return FALSE;
  if (data == nullptr || data->cbSize != sizeof(SP_DEVINFO_DATA)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (index >= devices->devices->Size()) {
    SetLastError(ERROR_NO_MORE_ITEMS);
    return FALSE;
  }
  data->ClassGuid = PortsClass;
  data->DevInst = index + 1;
  data->Reserved = index;
  return TRUE;
}

HKEY SetupDiOpenDevRegKey(HDEVINFO set, PSP_DEVINFO_DATA data, DWORD scope, DWORD /*hwProfile*/,
                          DWORD keyType, REGSAM /*desired*/) {
  DWORD fault = ERROR_SUCCESS;
  if (HostCallFails(HostCall::SetupDiOpenDevRegKey, fault)) {
    SetLastError(fault);
    return INVALID_HANDLE_VALUE;
  }
  DeviceSet* devices = SetOf(set);
  if (devices == nullptr || DeviceOf(devices, data) == nullptr) return INVALID_HANDLE_VALUE;
  if (scope != DICS_FLAG_GLOBAL || keyType != DIREG_DEV) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  DeviceKey* key = new (std::nothrow) DeviceKey{devices->devices, data->Reserved};
  HKEY handle = key == nullptr ? nullptr : HostHandleAdd(HostObject::RegistryKey, key);
  if (handle == nullptr) {
    delete key;
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return INVALID_HANDLE_VALUE;
  }
  return handle;
}

LONG RegQueryValueExW(HKEY key, LPCWSTR valueName, LPDWORD /*reserved*/, LPDWORD type, LPBYTE data,
                      LPDWORD dataBytes) {
  DWORD fault = ERROR_SUCCESS;
  if (HostCallFails(HostCall::RegQueryValueExW, fault)) return static_cast<LONG>(fault);
  auto* deviceKey = static_cast<DeviceKey*>(HostHandleLookup(key, HostObject::RegistryKey));
  if (deviceKey == nullptr) return static_cast<LONG>(ERROR_INVALID_HANDLE);
  const HostDevice& device = (*deviceKey->devices)[deviceKey->index];
  if (valueName == nullptr || wcscasecmp(valueName, L"PortName") != 0 ||
      (!device.portName && !device.portNameBytes)) {
    return static_cast<LONG>(ERROR_FILE_NOT_FOUND);
  }
  // A string value is stored with its terminator; raw bytes exactly as given.
  const void* stored = nullptr;
  DWORD needed = 0;
  if (device.portNameBytes) {
    stored = device.portNameBytes->data();
    needed = static_cast<DWORD>(device.portNameBytes->size());
  } else {
    stored = device.portName->c_str();
    needed = static_cast<DWORD>((device.portName->size() + 1) * sizeof(wchar_t));
  }
  if (type != nullptr) *type = device.portNameBytes ? REG_BINARY : REG_SZ;
  if (data == nullptr) {
    if (dataBytes != nullptr) *dataBytes = needed;
    return static_cast<LONG>(ERROR_SUCCESS);
  }
  if (dataBytes == nullptr) return static_cast<LONG>(ERROR_INVALID_PARAMETER);
  if (*dataBytes < needed) {
    *dataBytes = needed;
    return static_cast<LONG>(ERROR_MORE_DATA);
  }
  if (needed != 0) std::memcpy(data, stored, needed);
  *dataBytes = needed;
  return static_cast<LONG>(ERROR_SUCCESS);
}

LONG RegCloseKey(HKEY key) {
  HostCountCall(HostCall::RegCloseKey);
  auto* deviceKey = static_cast<DeviceKey*>(HostHandleRemove(key, HostObject::RegistryKey));
  if (deviceKey == nullptr) return static_cast<LONG>(ERROR_INVALID_HANDLE);
  delete deviceKey;
  return static_cast<LONG>(ERROR_SUCCESS);
}

BOOL SetupDiGetDeviceRegistryPropertyW(HDEVINFO set, PSP_DEVINFO_DATA data, DWORD property,
                                       PDWORD propertyType, PBYTE buffer, DWORD bufferBytes,
                                       PDWORD requiredBytes) {
  DWORD fault = ERROR_SUCCESS;
  if (HostCallFails(HostCall::SetupDiGetDeviceRegistryPropertyW, fault)) {
    SetLastError(fault);
    return FALSE;
  }
  const HostDevice* device = DeviceOf(SetOf(set), data);
  if (device == nullptr) return FALSE;
  const std::optional<std::vector<unsigned char>>* value = nullptr;
  DWORD valueType = REG_SZ;
  if (property == SPDRP_HARDWAREID) {
    value = &device->hardwareIds;
    valueType = REG_MULTI_SZ;
  } else if (property == SPDRP_LOCATION_INFORMATION) {
    value = &device->location;
  }
  if (value == nullptr || !value->has_value()) {
    SetLastError(ERROR_INVALID_DATA);
    return FALSE;
  }
  const DWORD needed = static_cast<DWORD>((*value)->size());
  if (requiredBytes != nullptr) *requiredBytes = needed;
  if (propertyType != nullptr) *propertyType = valueType;
  if (buffer == nullptr && bufferBytes != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (bufferBytes < needed) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  if (needed != 0) std::memcpy(buffer, (*value)->data(), needed);
  return TRUE;
}

BOOL SetupDiDestroyDeviceInfoList(HDEVINFO set) {
  HostCountCall(HostCall::SetupDiDestroyDeviceInfoList);
  auto* devices = static_cast<DeviceSet*>(HostHandleRemove(set, HostObject::DeviceInfoSet));
  if (devices == nullptr) return FALSE;
  delete devices;
  return TRUE;
}
