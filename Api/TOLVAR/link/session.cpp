#include "session.h"

CRITICAL_SECTION SessionLock;
SessionBufferSet SessionBuffers = {nullptr, nullptr, nullptr};

namespace {

void* Allocate(std::size_t bytes) { return HeapAlloc(GetProcessHeap(), 0, bytes); }

void Free(void* memory) {
  if (memory != nullptr) HeapFree(GetProcessHeap(), 0, memory);
}

// Frees a set, whole or partly allocated, in the release order, nulling each pointer.
void FreeSet(SessionBufferSet& set) {
  Free(set.CommandBuffer);
  set.CommandBuffer = nullptr;
  Free(set.ReceiveBuffer);
  set.ReceiveBuffer = nullptr;
  if (set.ReplyLines != nullptr) {
    for (std::size_t i = 0; i < ReplyLineCount; ++i) {
      Free(set.ReplyLines[i]);
      set.ReplyLines[i] = nullptr;
    }
    Free(set.ReplyLines);
    set.ReplyLines = nullptr;
  }
}

}  // namespace

bool AcquireSessionLock() {
  for (int attempt = 0; attempt < SessionLockAttempts; ++attempt) {
    if (TryEnterCriticalSection(&SessionLock)) return true;
    Sleep(1);
  }
  return false;
}

void ReleaseSessionLock() { LeaveCriticalSection(&SessionLock); }

bool IsValidHandle(HANDLE handle) { return handle != nullptr && handle != INVALID_HANDLE_VALUE; }

bool SessionBuffersAllocated() {
  return SessionBuffers.CommandBuffer != nullptr && SessionBuffers.ReceiveBuffer != nullptr &&
         SessionBuffers.ReplyLines != nullptr;
}

bool AllocateSessionBuffers() {
  SessionBufferSet fresh = {nullptr, nullptr, nullptr};
  fresh.CommandBuffer = static_cast<char*>(Allocate(CommandBufferCapacity));
  if (fresh.CommandBuffer != nullptr) {
    fresh.ReceiveBuffer = static_cast<char*>(Allocate(ReceiveBufferCapacity));
  }
  if (fresh.ReceiveBuffer != nullptr) {
    fresh.ReplyLines = static_cast<char**>(Allocate(ReplyLineCount * sizeof(char*)));
  }
  bool complete = fresh.ReplyLines != nullptr;
  if (complete) {
    for (std::size_t i = 0; i < ReplyLineCount; ++i) fresh.ReplyLines[i] = nullptr;
    for (std::size_t i = 0; i < ReplyLineCount && complete; ++i) {
      fresh.ReplyLines[i] = static_cast<char*>(Allocate(ReplyLineCapacity));
      complete = fresh.ReplyLines[i] != nullptr;
    }
  }
  if (!complete) {
    FreeSet(fresh);
    return false;
  }
  FreeSet(SessionBuffers);  // nothing refers to the old set once the fresh one is in place
  SessionBuffers = fresh;
  return true;
}

void ReleaseSessionBuffers() { FreeSet(SessionBuffers); }

void AttachSession() { InitializeCriticalSection(&SessionLock); }

void DetachSession() { DeleteCriticalSection(&SessionLock); }
