// SPDX-License-Identifier: MIT
#include "unit_owner.h"

#include <algorithm>

namespace tolvard {

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::seconds IdleLook{1};  // how long an idle owner sleeps between looks

}  // namespace

UnitOwner::UnitOwner(int32_t unit, SnapshotHub& hub, OwnerSettings settings,
                     unitwatch::WatchOptions watch)
    : unit_(unit), hub_(hub), watch_(unit, watch), settings_(settings) {
  hub_.OnDemand(unit_, [this] {
    std::lock_guard<std::mutex> guard(mutex_);
    wake_.notify_all();
  });
  hub_.Publish(watch_.Last());
  thread_ = std::thread([this] { Run(); });
}

UnitOwner::~UnitOwner() {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    stopping_ = true;
    wake_.notify_all();
  }
  thread_.join();
  hub_.OnDemand(unit_, nullptr);
  watch_.Close();
}

bool UnitOwner::Submit(const Command& command, Completion done) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (stopping_ || queue_.size() >= settings_.queueDepth) return false;
  queue_.push_back(Queued{command, std::move(done)});
  requested_ = true;
  requestedAt_ = Clock::now();
  wake_.notify_all();
  return true;
}

void UnitOwner::Configure(const OwnerSettings& settings) {
  std::lock_guard<std::mutex> guard(mutex_);
  settings_ = settings;
  wake_.notify_all();
}

OwnerSettings UnitOwner::Settings() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return settings_;
}

void UnitOwner::Observe(Observer observer) {
  std::lock_guard<std::mutex> guard(observerMutex_);
  observer_ = std::move(observer);
}

OwnerStatus UnitOwner::Status() const {
  OwnerStatus status;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    // Worked out afresh, so a status asked right after a request or a leaving subscriber
    // already says what the poller does next, not what it last did.
    const std::optional<std::chrono::milliseconds> every = ReadEveryLocked(Clock::now());
    status.reading = every.has_value() || readInProgress_;
    status.idle = every.has_value() && *every != settings_.interval;
    status.queued = queue_.size();
    status.opens = opens_;
  }
  status.subscribers = hub_.Subscribers(unit_);
  return status;
}

// Under mutex_. The hub's lock is taken inside the owner's, never the other way round.
std::optional<std::chrono::milliseconds> UnitOwner::ReadEveryLocked(Clock::time_point now) const {
  if ((requested_ && now - requestedAt_ < settings_.linger) || hub_.Watching(unit_) > 0) {
    return settings_.interval;
  }
  if (hub_.Subscribers(unit_) == 0) return std::nullopt;
  return settings_.idleInterval.count() > 0 ? std::max(settings_.idleInterval, settings_.interval)
                                            : settings_.interval;
}

void UnitOwner::Note(const unitwatch::UnitSnapshot& snapshot) {
  // An open shows as a version read afresh; the watcher reads it once per open.
  const bool open = snapshot.hasVersion;
  if (open && !wasOpen_) {
    std::lock_guard<std::mutex> guard(mutex_);
    ++opens_;
  }
  wasOpen_ = open;
  hub_.Publish(snapshot);
}

CommandDone UnitOwner::Apply(const Command& command) {
  CommandDone done;
  switch (command.kind) {
    case CommandKind::Read: {
      const unitwatch::UnitSnapshot last = watch_.Last();
      const OwnerSettings settings = Settings();
      const bool fresh = last.state == unitwatch::UnitState::Present && last.hasValues &&
                         Clock::now() - last.readAt < settings.interval;
      done.snapshot = fresh ? last : watch_.Read();
      done.outcome.sent = done.snapshot.state == unitwatch::UnitState::Present;
      done.outcome.result = done.snapshot.readResult;
      done.outcome.state = done.snapshot.state;
      break;
    }
    case CommandKind::SetDout:
      done.outcome = watch_.SetDout(command.value);
      break;
    case CommandKind::SetDoutBit:
      done.outcome = watch_.SetDoutBit(command.bit, command.on);
      break;
    case CommandKind::SetDoutBits:
      done.outcome = watch_.SetDoutBits(command.mask, command.value);
      break;
    case CommandKind::SetDefault:
      done.outcome = watch_.SetDoutDefault(command.value);
      break;
    case CommandKind::Counter:
      done.outcome = watch_.SetCounter(command.counter, command.action);
      break;
    case CommandKind::Upgrade:
      done.outcome = watch_.UpdateFw();
      break;
  }
  if (command.kind != CommandKind::Read) {
    done.snapshot = watch_.Last();
    // A unit nobody has read yet would answer without its values: read them once now.
    if (done.outcome.sent && done.outcome.result == ResultOk && !done.snapshot.hasValues) {
      done.snapshot = watch_.Read();
    }
  }
  return done;
}

void UnitOwner::Run() {
  // The next reading is due one interval after the last, by whichever interval holds now, so
  // a page that opens while the poller idles is served at once.
  Clock::time_point lastRead{};
  bool readOnce = false;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (stopping_) break;
    const Clock::time_point now = Clock::now();
    if (!queue_.empty()) {
      Queued next = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      const CommandDone done = Apply(next.command);
      {
        // Before the change it made is published, so the history holds the cause first.
        std::lock_guard<std::mutex> guard(observerMutex_);
        if (observer_) observer_(next.command, done);
      }
      Note(done.snapshot);
      if (next.done) next.done(done);
      lock.lock();
      continue;
    }
    const std::optional<std::chrono::milliseconds> every = ReadEveryLocked(now);
    const Clock::time_point due = readOnce && every ? lastRead + *every : now;
    if (every && now >= due) {
      // The next reading is due one interval after this one began, so the board is read at
      // the interval itself rather than the interval plus a reading's length.
      lastRead = now;
      readInProgress_ = true;
      lock.unlock();
      Note(watch_.Read());
      lock.lock();
      readInProgress_ = false;
      readOnce = true;
      continue;
    }
    if (every) {
      // A subscriber that leaves does not wake the poller: it looks again at least this often.
      wake_.wait_until(lock, std::min(due, now + IdleLook));
    } else if (requested_ && now - requestedAt_ < settings_.linger) {
      wake_.wait_until(lock, requestedAt_ + settings_.linger);
    } else {
      // Idle: nothing reads the board until a request or a subscriber comes; the wait is
      // bounded all the same, and a look that finds nothing to do only waits again.
      wake_.wait_for(lock, IdleLook);
    }
  }
  std::deque<Queued> left;
  left.swap(queue_);
  lock.unlock();
  for (Queued& queued : left) {
    CommandDone done;
    done.stopped = true;
    done.snapshot = watch_.Last();
    if (queued.done) queued.done(done);
  }
}

}  // namespace tolvard
