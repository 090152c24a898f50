// SPDX-License-Identifier: MIT
#include "command_wait.h"

#include <condition_variable>
#include <memory>
#include <mutex>

namespace tolvard {

WaitedCommand SubmitAndWait(UnitOwner& owner, const Command& command,
                            std::chrono::milliseconds bound) {
  // Shared with the completion, which may come after this wait gave up.
  struct Slot {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    CommandDone result;
  };
  auto slot = std::make_shared<Slot>();
  WaitedCommand waited;
  if (!owner.Submit(command, [slot](const CommandDone& done) {
        std::lock_guard<std::mutex> guard(slot->mutex);
        slot->result = done;
        slot->finished = true;
        slot->done.notify_all();
      })) {
    waited.end = WaitEnd::Refused;
    return waited;
  }
  std::unique_lock<std::mutex> lock(slot->mutex);
  if (!slot->done.wait_for(lock, bound, [&] { return slot->finished; })) {
    waited.end = WaitEnd::TimedOut;
    return waited;
  }
  waited.end = WaitEnd::Done;
  waited.done = slot->result;
  return waited;
}

}  // namespace tolvard
