// SPDX-License-Identifier: MIT
#include "session.h"

#include <atomic>

#include "pending_closes.h"
#include "session_test_hooks.h"

CRITICAL_SECTION SessionLock;
SessionBufferSet SessionBuffers = {nullptr, nullptr, nullptr};
void (*BeforeSessionLetGoForTests)() = nullptr;

namespace {

// How deep this thread holds SessionLock: 0 on every thread but the holder's, so the holder
// knows itself and enters again without asking the line.
thread_local int lockDepth = 0;

// The line: each entry holds the ticket of one waiting caller, 0 when free, and how often
// that caller has tried since it took the place. Tickets count up and wrap, skipping 0; the
// tickets in line at one time are never half the range apart, so which was drawn first is
// told by their difference.
std::atomic<uint32_t> line[SessionLineCapacity];
std::atomic<uint32_t> lineTries[SessionLineCapacity];
std::atomic<uint32_t> nextTicket{1};

bool DrawnBefore(uint32_t a, uint32_t b) { return ((a - b) & 0x80000000u) != 0; }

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

// Whether this caller may take the lock: nobody in line took a place before it, apart from
// callers that have not tried while it tried SessionQuietTries times. Asked once per try.
bool SessionLockWaiter::FirstInLine() {
  const uint32_t own = place_ == NoPlace ? 0 : ticket_;  // without a place: behind everyone
  bool first = true;
  for (std::size_t i = 0; i < SessionLineCapacity; ++i) {
    const uint32_t other = line[i].load();
    if (other == 0 || other == own || (own != 0 && !DrawnBefore(other, own))) continue;
    const uint32_t tries = lineTries[i].load();
    Seen& seen = seen_[i];
    if (seen.ticket != other || seen.tries != tries) {
      seen = {other, tries, 0};
    } else if (seen.quiet < SessionQuietTries) {
      ++seen.quiet;
    }
    if (seen.quiet < SessionQuietTries) first = false;
  }
  return first;
}

// After a failed try: a place in line, kept with its ticket until the caller leaves, and a
// sign to those behind that it still tries. With the line full it stays without one and
// tries for one again after its next failed try, with the ticket it drew first.
void SessionLockWaiter::TakePlace() {
  if (place_ != NoPlace) {
    lineTries[place_].fetch_add(1);
    return;
  }
  while (ticket_ == 0) ticket_ = nextTicket.fetch_add(1);  // 0 marks a free entry
  for (std::size_t i = 0; i < SessionLineCapacity; ++i) {
    uint32_t expected = 0;
    if (line[i].compare_exchange_strong(expected, ticket_)) {
      place_ = i;
      return;
    }
  }
}

void SessionLockWaiter::LeavePlace() {
  if (place_ == NoPlace) return;
  line[place_].store(0);
  place_ = NoPlace;
}

SessionLockWaiter::~SessionLockWaiter() { LeavePlace(); }

bool TryEnterSessionLock(SessionLockWaiter& waiter) {
  if (lockDepth > 0) {  // the holder, entering again
    if (!TryEnterCriticalSection(&SessionLock)) return false;
    ++lockDepth;
    return true;
  }
  if (!waiter.FirstInLine() || !TryEnterCriticalSection(&SessionLock)) {
    waiter.TakePlace();
    return false;
  }
  waiter.LeavePlace();
  lockDepth = 1;
  // No transaction runs while this caller starts its hold: the moment to close what waits.
  RunPendingCloses();
  return true;
}

void SetNextSessionTicketForTests(uint32_t ticket) { nextTicket.store(ticket); }

bool AcquireSessionLock() {
  SessionLockWaiter waiter;
  ShortWaits waits;
  for (int attempt = 0; attempt < SessionLockAttempts; ++attempt) {
    if (TryEnterSessionLock(waiter)) return true;
    waits.Wait(1);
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
    // are bounded; whatever a further round would take waits for the next holder. This is no
    // turn of its own: it runs no transaction, only the closes, so it does not ask the line
    // (a waiter that gives up meanwhile must not leave a close behind).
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

void CloseSessionPort(HANDLE handle) {
  CloseHandle(handle);
  ReleaseSessionBuffers();
}

void RunPendingCloses() {
  // At most one queue's worth per run: closes queued meanwhile (CloseRudo queues before it
  // tries) wait for the next outermost entry or release.
  for (std::size_t i = 0; i < PendingCloseCapacity; ++i) {
    HANDLE handle = TakePendingClose();
    if (handle == nullptr) return;
    CloseSessionPort(handle);
  }
}

void AttachSession() { InitializeCriticalSection(&SessionLock); }

void DetachSession() { DeleteCriticalSection(&SessionLock); }
