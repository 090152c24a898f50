// SPDX-License-Identifier: MIT
// The library's two pieces of process-wide state: SessionLock, which serialises every export
// and serves the callers waiting for it in the order they began to wait, and SessionBuffers,
// the one set of transfer buffers all transactions work in.
#pragma once

#include <cstddef>
#include <cstdint>

#include "../TOLVAR.h"
#include "../platform/platform.h"
#include "reply_lines.h"

constexpr std::size_t CommandBufferCapacity = 64;
constexpr std::size_t ReceiveReadLimit = 64;
constexpr std::size_t ReceiveBufferCapacity = ReceiveReadLimit + 1;  // and a terminating zero

// Heap blocks one set takes: the command and receive buffers, the line table and its lines.
constexpr std::size_t SessionBufferBlocks = 3 + ReplyLineCount;

struct SessionBufferSet {
  char* CommandBuffer;
  char* ReceiveBuffer;
  char** ReplyLines;
};

extern CRITICAL_SECTION SessionLock;
// Only code that holds SessionLock touches these; outside it they are all null or all set.
extern SessionBufferSet SessionBuffers;

constexpr int SessionLockAttempts = 100;

// Callers that have failed a try and are still trying: more wait without a place and defer
// to all who have one (so more than this many at once are more than 100 tries can serve).
constexpr std::size_t SessionLineCapacity = 64;
// A place whose caller has not tried once during this many tries of another caller is passed
// over by it: that caller is not running (suspended, or starved of the processor), and the
// lock is not kept free for it meanwhile. Once it tries again it is first again.
constexpr unsigned SessionQuietTries = 5;

// One caller's tries at SessionLock, from its first to its last. Nobody blocks on the lock,
// but a caller that has failed a try takes a place in line, and a try defers while a caller
// that took its place earlier still waits: so the caller that has just let go, and anyone
// new, lets those already waiting go first, and each caller gets the lock while the others'
// calls fit in its 100 tries. The place is given up when the lock is obtained or when this
// object goes, after the caller's last try, so nobody defers to a caller that has left.
class SessionLockWaiter {
 public:
  SessionLockWaiter() = default;
  ~SessionLockWaiter();
  SessionLockWaiter(const SessionLockWaiter&) = delete;
  SessionLockWaiter& operator=(const SessionLockWaiter&) = delete;

 private:
  friend bool TryEnterSessionLock(SessionLockWaiter& waiter);
  static constexpr std::size_t NoPlace = SessionLineCapacity;
  bool FirstInLine();
  void TakePlace();
  void LeavePlace();

  std::size_t place_ = NoPlace;  // its entry in the line, NoPlace while it has none
  uint32_t ticket_ = 0;          // drawn at its first failed try; 0: none yet
  // What this caller last saw of each entry ahead of it: whose it was, how often that caller
  // had tried, and for how many of this caller's tries since nothing changed.
  struct Seen {
    uint32_t ticket = 0;
    uint32_t tries = 0;
    unsigned quiet = 0;
  };
  Seen seen_[SessionLineCapacity];
};

// One try without waiting, by the caller whose tries waiter counts. Every way into the lock
// goes through here and every way out through ReleaseSessionLock: the outermost entry and
// release of a hold carry out the closes that CloseRudo left waiting (pending_closes.h). The
// holder entering again (CloseRudo within OpenRudo) always gets in, whoever waits.
bool TryEnterSessionLock(SessionLockWaiter& waiter);
// Up to 100 tries without waiting, with a 1 ms wait after every failed one.
bool AcquireSessionLock();
void ReleaseSessionLock();

// Null and INVALID_HANDLE_VALUE are invalid; every other value is handed on unchanged.
bool IsValidHandle(HANDLE handle);

bool SessionBuffersAllocated();
// Allocates a fresh set and only then frees the old one, so a failed allocation leaves the
// set that other handles use as it was. False: nothing changed.
bool AllocateSessionBuffers();
// Frees the set, CommandBuffer first and the line table last; frees nothing when none exists.
void ReleaseSessionBuffers();

// The close itself, as CloseRudo does it: the port handle, then the shared buffers. Only with
// SessionLock held.
void CloseSessionPort(HANDLE handle);
// Carries out every close waiting in the queue (pending_closes.h). Only with SessionLock held,
// at a moment when no transaction is under way.
void RunPendingCloses();

// Attach and detach: the lock, and nothing else.
void AttachSession();
void DetachSession();
