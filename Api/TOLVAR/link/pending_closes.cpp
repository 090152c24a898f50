// SPDX-License-Identifier: MIT
#include "pending_closes.h"

#include <atomic>

namespace {

std::atomic<HANDLE> pending[PendingCloseCapacity];  // null: free
// Every queued close and every look after a release pass through this counter, one at a
// time. Whichever comes second sees what the first did: the look sees the entry, or the
// queuing caller's tries see the lock as the releaser left it.
std::atomic<unsigned> turns{0};

}  // namespace

bool QueuePendingClose(HANDLE handle) {
  for (const std::atomic<HANDLE>& entry : pending) {
    if (entry.load() == handle) return true;
  }
  for (std::atomic<HANDLE>& entry : pending) {
    HANDLE expected = nullptr;
    if (entry.compare_exchange_strong(expected, handle)) {
      turns.fetch_add(1);
      return true;
    }
  }
  return false;
}

bool ClosesWaitingAfterRelease() {
  turns.fetch_add(0);
  for (const std::atomic<HANDLE>& entry : pending) {
    if (entry.load() != nullptr) return true;
  }
  return false;
}

HANDLE TakePendingClose() {
  for (std::atomic<HANDLE>& entry : pending) {
    if (entry.load() == nullptr) continue;
    HANDLE handle = entry.exchange(nullptr);
    if (handle != nullptr) return handle;
  }
  return nullptr;
}
