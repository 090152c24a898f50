// SPDX-License-Identifier: MIT
// The process heap: plain malloc, counted so tests can see that nothing is left allocated.
#include <atomic>
#include <cstdlib>

#include "host_api.h"
#include "host_calls.h"
#include "host_handles.h"

namespace {
int processHeap;  // its address is the heap's handle
}

HANDLE GetProcessHeap() { return &processHeap; }

LPVOID HeapAlloc(HANDLE heap, DWORD /*flags*/, SIZE_T bytes) {
  DWORD fault = ERROR_SUCCESS;
  if (HostCallFails(HostCall::HeapAlloc, fault)) {
    SetLastError(fault);
    return nullptr;
  }
  if (heap != &processHeap) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  // A zero-byte block is still a distinct block, as on Windows.
  void* memory = std::malloc(bytes == 0 ? 1 : bytes);
  if (memory == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  HostCountObject(HostObject::HeapBlock, +1);
  return memory;
}

BOOL HeapFree(HANDLE heap, DWORD /*flags*/, LPVOID memory) {
  HostCountCall(HostCall::HeapFree);
  if (heap != &processHeap) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (memory == nullptr) return TRUE;
  std::free(memory);
  HostCountObject(HostObject::HeapBlock, -1);
  return TRUE;
}
