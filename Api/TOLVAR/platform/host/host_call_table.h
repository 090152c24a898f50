// SPDX-License-Identifier: MIT
// Every call of the host layer, listed once: its name, and whether a test may make it fail.
// Sleep and the releases (HeapFree, CloseHandle, RegCloseKey, SetupDiDestroyDeviceInfoList)
// are counted only: they never fail, so a test that fails calls never leaks.
//
// A list of macro entries rather than a plain table, because the one list has to give both
// the enumerators and their names as text.
#pragma once

#define TOLVAR_HOST_CALLS(X)                    \
  X(TryEnterCriticalSection, CanFail)           \
  X(Sleep, CountedOnly)                         \
  X(HeapAlloc, CanFail)                         \
  X(HeapFree, CountedOnly)                      \
  X(CreateFileW, CanFail)                       \
  X(CloseHandle, CountedOnly)                   \
  X(ReadFile, CanFail)                          \
  X(WriteFile, CanFail)                         \
  X(ClearCommError, CanFail)                    \
  X(SetCommState, CanFail)                      \
  X(SetCommTimeouts, CanFail)                   \
  X(GetCommTimeouts, CanFail)                   \
  X(SetCommMask, CanFail)                       \
  X(SetupDiGetClassDevsW, CanFail)              \
  X(SetupDiEnumDeviceInfo, CanFail)             \
  X(SetupDiOpenDevRegKey, CanFail)              \
  X(RegQueryValueExW, CanFail)                  \
  X(RegCloseKey, CountedOnly)                   \
  X(SetupDiGetDeviceRegistryPropertyW, CanFail) \
  X(SetupDiDestroyDeviceInfoList, CountedOnly)

enum class HostCall : unsigned {
#define TOLVAR_HOST_CALL_ENUMERATOR(name, failure) name,
  TOLVAR_HOST_CALLS(TOLVAR_HOST_CALL_ENUMERATOR)
#undef TOLVAR_HOST_CALL_ENUMERATOR
      Count
};

enum class HostCallFailure { CanFail, CountedOnly };

struct HostCallEntry {
  HostCall call;
  const char* name;
  HostCallFailure failure;
};

constexpr HostCallEntry HostCalls[] = {
#define TOLVAR_HOST_CALL_ENTRY(name, failure) {HostCall::name, #name, HostCallFailure::failure},
    TOLVAR_HOST_CALLS(TOLVAR_HOST_CALL_ENTRY)
#undef TOLVAR_HOST_CALL_ENTRY
};
static_assert(sizeof HostCalls / sizeof HostCalls[0] == static_cast<unsigned>(HostCall::Count),
              "one entry for every host call");

// The entry of a call; calls out of range map to the first, so no lookup leaves the table.
constexpr const HostCallEntry& HostCallEntryOf(HostCall call) {
  return HostCalls[static_cast<unsigned>(call) % static_cast<unsigned>(HostCall::Count)];
}
constexpr const char* HostCallName(HostCall call) { return HostCallEntryOf(call).name; }
constexpr bool HostCallCanFail(HostCall call) {
  return HostCallEntryOf(call).failure == HostCallFailure::CanFail;
}
