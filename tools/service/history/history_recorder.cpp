// SPDX-License-Identifier: MIT
#include "history_recorder.h"

#include <algorithm>
#include <vector>

#include "history_store.h"
#include "history_time.h"
#include "service_log.h"

namespace tolvard {

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

HistoryRecorder::HistoryRecorder(HistorySettings settings, SnapshotHub& hub,
                                 std::map<int32_t, UnitOwner*> owners, RecorderTuning tuning)
    : settings_(std::move(settings)),
      path_(HistoryPath(settings_)),
      hub_(hub),
      owners_(std::move(owners)),
      tuning_(tuning) {
  status_.path = path_;
}

HistoryRecorder::~HistoryRecorder() { Stop(); }

void HistoryRecorder::Start() {
  if (thread_.joinable()) return;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    stopping_ = false;
  }
  thread_ = std::thread([this] { Run(); });
  // Where each unit stands, for a unit that stays as it is (after a reload, say); taken before
  // subscribing, so that no change heard comes before it.
  for (int32_t unit : hub_.Units()) {
    if (auto latest = hub_.Latest(unit)) {
      Sight sight;
      sight.unit = SeenOf(*latest);
      if (sight.unit.state != unitwatch::UnitState::Unchecked) Hand(std::move(sight));
    }
  }
  token_ = hub_.Subscribe(
      hub_.Units(),
      [this](const unitwatch::UnitSnapshot& snapshot) {
        Sight sight;
        sight.unit = SeenOf(snapshot);
        Hand(std::move(sight));
      },
      Demand::Background);
  subscribed_ = true;
  for (const auto& entry : owners_) {
    const int32_t unit = entry.first;
    entry.second->Observe([this, unit](const Command& command, const CommandDone& done) {
      if (command.kind == CommandKind::Read) return;  // a reading changes nothing
      Sight sight;
      sight.isCommand = true;
      sight.commandUnit = unit;
      sight.command = command;
      sight.outcome = done.outcome;
      Hand(std::move(sight));
    });
  }
}

void HistoryRecorder::Stop() {
  if (subscribed_) {
    hub_.Unsubscribe(token_);
    subscribed_ = false;
    for (const auto& entry : owners_) entry.second->Observe(nullptr);
  }
  if (!thread_.joinable()) return;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

RecorderStatus HistoryRecorder::Status() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return status_;
}

void HistoryRecorder::Hand(Sight sight) {
  bool sayOverflow = false;
  bool wake = false;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (queue_.size() >= tuning_.queueDepth) {
      status_.dropped += 1;
      sayOverflow = !overflowSaid_;
      overflowSaid_ = true;
    } else {
      // Stamped in the queue's order, so the rows come in the order they were seen.
      sight.timeUs = WallClockUs();
      queue_.push_back(std::move(sight));
      wake = queue_.size() == tuning_.batchRows;
    }
  }
  if (wake) wake_.notify_all();
  if (sayOverflow) {
    Log(LogLevel::Warning,
        "history: the writer of %s is behind: what the units show is dropped while %zu wait "
        "(counted in the history's status)",
        path_.c_str(), tuning_.queueDepth);
  }
}

void HistoryRecorder::Fail(const std::string& what, const std::string& error) {
  bool say = false;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    say = status_.problem.empty();
    status_.failures += 1;
    status_.writing = false;
    status_.problem = what + ": " + error;
  }
  if (say) {
    Log(LogLevel::Error,
        "history: %s: %s; the units are served as before, and the store is tried again every "
        "%lld s",
        what.c_str(), error.c_str(), static_cast<long long>(tuning_.retryEvery.count() / 1000));
  }
}

void HistoryRecorder::KeepNewest(std::vector<Event>& events) {
  // While the store cannot be written, what comes waits for it, as much as the queue holds.
  if (events.size() <= tuning_.queueDepth) return;
  const std::size_t excess = events.size() - tuning_.queueDepth;
  events.erase(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(excess));
  std::lock_guard<std::mutex> guard(mutex_);
  status_.lost += excess;
}

void HistoryRecorder::Run() {
  HistoryStore store;
  EventMaker maker;
  std::vector<Event> events;
  const int64_t maxBytes = settings_.maxMb * 1024 * 1024;
  const int64_t keepUs = settings_.keepDays * 86400LL * 1000000LL;
  Clock::time_point nextOpen = Clock::now();
  Clock::time_point nextCommit = Clock::now() + tuning_.commitEvery;
  Clock::time_point nextSample = Clock::now() + settings_.counterPeriod;
  Clock::time_point nextRemove = Clock::now();
  bool stopping = false;
  while (!stopping) {
    std::deque<Sight> taken;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      // Old rows are looked for at a commit, which comes at least every commitEvery.
      const Clock::time_point until =
          std::min({nextCommit, nextSample, store.IsOpen() ? nextCommit : nextOpen});
      wake_.wait_until(lock, until,
                       [&] { return stopping_ || queue_.size() >= tuning_.batchRows; });
      stopping = stopping_;
      taken.swap(queue_);
    }
    for (const Sight& sight : taken) {
      if (sight.isCommand) {
        maker.Applied(sight.timeUs, sight.commandUnit, sight.command, sight.outcome, events);
      } else {
        maker.Unit(sight.timeUs, sight.unit, events);
      }
    }
    const Clock::time_point now = Clock::now();
    if (now >= nextSample) {
      maker.SampleCounters(WallClockUs(), events);
      nextSample = now + settings_.counterPeriod;
    }
    if (!store.IsOpen() && (now >= nextOpen || stopping)) {
      std::string error;
      if (store.Open(path_, maxBytes, error)) {
        nextRemove = now;
      } else {
        Fail("cannot open the store", error);
        nextOpen = now + tuning_.retryEvery;
      }
    }
    // Written once a batch is full or has waited long enough, and whatever waits at a stop.
    const bool due = now >= nextCommit || events.size() >= tuning_.batchRows || stopping;
    if (!due) continue;
    nextCommit = now + tuning_.commitEvery;
    if (!store.IsOpen()) {
      KeepNewest(events);
      continue;
    }
    std::string error;
    if (!events.empty()) {
      if (!store.Append(events, error)) {
        Fail("cannot write " + path_, error);
        KeepNewest(events);
        store.Close();
        nextOpen = now + tuning_.retryEvery;
        continue;
      }
      // A store that failed is well again once a batch went in, not when it merely opens
      // (a full disk opens well enough).
      bool recovered = false;
      {
        std::lock_guard<std::mutex> guard(mutex_);
        recovered = !status_.problem.empty();
        status_.problem.clear();
        status_.written += events.size();
        status_.writing = true;
      }
      if (recovered) Log(LogLevel::Info, "history: recording again in %s", path_.c_str());
    }
    events.clear();
    bool kept = store.KeepWithin(maxBytes, error);
    if (kept && now >= nextRemove) {
      int64_t removed = 0;
      while ((removed = store.RemoveOlder(WallClockUs() - keepUs, error)) > 0) {
      }
      kept = removed == 0;
      nextRemove = now + tuning_.removeOldEvery;
    }
    if (!kept) {
      Fail("cannot keep " + path_ + " within its bounds", error);
      store.Close();
      nextOpen = now + tuning_.retryEvery;
      continue;
    }
    const int64_t bytes = store.UsedBytes();
    std::lock_guard<std::mutex> guard(mutex_);
    status_.bytes = bytes;
  }
  store.Close();
}

}  // namespace tolvard
