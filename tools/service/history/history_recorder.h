// SPDX-License-Identifier: MIT
// The history's writer: hears every change of the units from the hub (as a Background
// subscriber, so the units are read while nobody looks) and every applied command from their
// owners, and writes them on a thread of its own. The pollers only hand over into a bounded
// queue, so no reading ever waits on the disk; a queue that overflows drops what comes and
// counts it. A store that cannot be written is said once in the log and tried again later,
// what comes meanwhile waiting for it within the same bound; the service serves the live
// state all the while.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "history_events.h"
#include "history_settings.h"
#include "snapshot_hub.h"
#include "unit_owner.h"

namespace tolvard {

struct RecorderStatus {
  bool writing = false;  // the store is open and the last batch went in
  std::string path;
  std::string problem;    // why not, when not
  uint64_t written = 0;   // rows since the start
  uint64_t dropped = 0;   // sights dropped because the queue was full
  uint64_t lost = 0;      // rows dropped, the oldest first, while the store could not be written
  uint64_t failures = 0;  // times the store could not be opened or written
  int64_t bytes = 0;      // the store's pages in use
};

// Tunings of the writer, fixed for the service; a benchmark may set its own.
struct RecorderTuning {
  std::size_t queueDepth = 65536;                   // sights waiting for the writer at most
  std::size_t batchRows = 8192;                     // a batch is written once this many wait
  std::chrono::milliseconds commitEvery{500};       // or once the oldest waited this long
  std::chrono::milliseconds retryEvery{5000};       // after the store failed
  std::chrono::milliseconds removeOldEvery{60000};  // between looks for rows past their age
};

class HistoryRecorder {
 public:
  HistoryRecorder(HistorySettings settings, SnapshotHub& hub, std::map<int32_t, UnitOwner*> owners,
                  RecorderTuning tuning = {});
  ~HistoryRecorder();  // Stop()
  HistoryRecorder(const HistoryRecorder&) = delete;
  HistoryRecorder& operator=(const HistoryRecorder&) = delete;

  // Subscribes, observes the owners and starts writing; the store is opened on the writer's
  // thread, and a store that cannot be opened is only logged.
  void Start();
  // Lets go of the hub and the owners, writes what waits, and closes the store.
  void Stop();
  RecorderStatus Status() const;
  const std::string& Path() const { return path_; }

 private:
  struct Sight {
    int64_t timeUs = 0;
    bool isCommand = false;
    UnitSeen unit;
    int32_t commandUnit = 0;
    Command command;
    unitwatch::CommandOutcome outcome;
  };
  void Hand(Sight sight);
  void Run();
  void Write(std::vector<Event>& events);
  void Fail(const std::string& what, const std::string& error);
  void KeepNewest(std::vector<Event>& events);

  const HistorySettings settings_;
  const std::string path_;
  SnapshotHub& hub_;
  const std::map<int32_t, UnitOwner*> owners_;
  const RecorderTuning tuning_;
  SnapshotHub::Token token_ = 0;
  bool subscribed_ = false;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Sight> queue_;
  bool stopping_ = false;
  bool overflowSaid_ = false;
  RecorderStatus status_;
  std::thread thread_;
};

}  // namespace tolvard
