// The library's two pieces of process-wide state: SessionLock, which serialises every export,
// and SessionBuffers, the one set of transfer buffers all transactions work in.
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

// One try without waiting. Every way into the lock goes through here and every way out
// through ReleaseSessionLock: the outermost entry and release of a hold carry out the
// closes that CloseRudo left waiting (pending_closes.h).
bool TryEnterSessionLock();
// Up to 100 tries without waiting, with Sleep(1) after every failed one.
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

// Attach and detach: the lock, and nothing else.
void AttachSession();
void DetachSession();
