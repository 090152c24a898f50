#include "session.h"

#include "pending_closes.h"

CRITICAL_SECTION SessionLock;
SessionBufferSet SessionBuffers = {nullptr, nullptr, nullptr};
void (*BeforeSessionLetGoForTests)() = nullptr;

namespace {

int lockDepth = 0;  // how deep the owner of SessionLock holds it; only the owner touches it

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

bool TryEnterSessionLock() {
  if (!TryEnterCriticalSection(&SessionLock)) return false;
  // No transaction runs while this caller starts its hold: the moment to close what waits.
  if (++lockDepth == 1) RunPendingCloses();
  return true;
}

bool AcquireSessionLock() {
  for (int attempt = 0; attempt < SessionLockAttempts; ++attempt) {
    if (TryEnterSessionLock()) return true;
    Sleep(1);
  }
  return false;
}

void ReleaseSessionLock() {
  for (std::size_t round = 0;; ++round) {
    if (lockDepth == 1) RunPendingCloses();  // this caller is done with the port and buffers
    const bool outermost = --lockDepth == 0;
    if (outermost && BeforeSessionLetGoForTests != nullptr) BeforeSessionLetGoForTests();
    LeaveCriticalSection(&SessionLock);
    if (!outermost) return;
    // A close queued after the run above may have spent all its tries against this hold:
    // look again now the lock is free, and carry it out if the lock can still be had. A
    // caller that takes the lock first carries it out at its own entry instead. The rounds
    // are bounded; whatever a further round would take waits for the next holder.
    if (round >= PendingCloseCapacity || !ClosesWaitingAfterRelease() ||
        !TryEnterCriticalSection(&SessionLock)) {
      return;
    }
    ++lockDepth;
  }
}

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
