#include "host_calls.h"

#include <atomic>

namespace {

constexpr unsigned kCallCount = static_cast<unsigned>(HostCall::Count);

std::atomic<unsigned long> callCounts[kCallCount];
std::atomic<unsigned long> failAt[kCallCount];  // 0: no fault armed; else the count to fail at

constexpr const char* kCallNames[kCallCount] = {
    "TryEnterCriticalSection",
    "Sleep",
    "HeapAlloc",
    "HeapFree",
    "CreateFileW",
    "CloseHandle",
    "ReadFile",
    "WriteFile",
    "ClearCommError",
    "SetCommState",
    "SetCommTimeouts",
    "SetCommMask",
    "SetupDiGetClassDevsW",
    "SetupDiEnumDeviceInfo",
    "SetupDiOpenDevRegKey",
    "RegQueryValueExW",
    "RegCloseKey",
    "SetupDiGetDeviceRegistryPropertyW",
    "SetupDiDestroyDeviceInfoList",
};

unsigned IndexOf(HostCall call) { return static_cast<unsigned>(call) % kCallCount; }

}  // namespace

bool HostCallEnter(HostCall call) {
  const unsigned i = IndexOf(call);
  const unsigned long count = callCounts[i].fetch_add(1) + 1;
  unsigned long target = failAt[i].load();
  return target != 0 && count == target && failAt[i].compare_exchange_strong(target, 0);
}

const char* HostCallName(HostCall call) { return kCallNames[IndexOf(call)]; }

unsigned long HostCallCount(HostCall call) { return callCounts[IndexOf(call)].load(); }

void HostFailCallAt(HostCall call, unsigned long nth) {
  const unsigned i = IndexOf(call);
  failAt[i].store(nth == 0 ? 0 : callCounts[i].load() + nth);
}

void HostResetCalls() {
  for (unsigned i = 0; i < kCallCount; ++i) {
    failAt[i].store(0);
    callCounts[i].store(0);
  }
}
