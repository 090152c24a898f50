// SPDX-License-Identifier: MIT
// The one owner of a unit's board in the service: a poller thread that reads the board at the
// interval while anybody needs it, and a bounded queue of commands it applies one at a time in
// arrival order. Only this thread touches the board; what it learns goes to the hub.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "snapshot_hub.h"
#include "unit_watch.h"

namespace tolvard {

struct OwnerSettings {
  std::chrono::milliseconds interval{50};  // between readings while the unit is needed
  // Between readings while only Background subscribers need the unit; 0: the interval.
  std::chrono::milliseconds idleInterval{0};
  // How long a request keeps the unit being read when nobody subscribes.
  std::chrono::milliseconds linger{5000};
  std::size_t queueDepth = 32;  // commands waiting at most; a further one is refused
};

enum class CommandKind { Read, SetDout, SetDoutBit, SetDoutBits, SetDefault, Counter, Upgrade };

// Who sent a command, for the history: the front-end that took it ("local", ...) and its
// client in that front-end's own terms ("uid 1000 pid 4242"); empty when nobody said.
struct CommandFrom {
  std::string frontEnd;
  std::string client;
};

struct Command {
  CommandKind kind = CommandKind::Read;
  uint8_t value = 0;    // SetDout, SetDefault, SetDoutBits
  uint8_t mask = 0;     // SetDoutBits: the outputs that take value's bits; the others stay
  int bit = 0;          // SetDoutBit
  bool on = false;      // SetDoutBit
  int32_t counter = 0;  // Counter
  int32_t action = 0;   // Counter: a TolvarCounterAction
  CommandFrom from;
};

struct CommandDone {
  bool stopped = false;  // the service stopped before the command was applied; nothing sent
  unitwatch::CommandOutcome outcome;  // for Read: sent when the board was read
  unitwatch::UnitSnapshot snapshot;   // the unit afterwards
};

struct OwnerStatus {
  // The poller reads the board at the interval; false once it has stopped doing so (the last
  // reading is over).
  bool reading = false;
  bool idle = false;  // reading, at the idle interval: only Background subscribers need it
  std::size_t queued = 0;
  std::size_t subscribers = 0;
  uint64_t opens = 0;  // times the board was found closed and opened again
};

class UnitOwner {
 public:
  // Called on the poller thread, without the owner's lock: hand the result on and return.
  using Completion = std::function<void(const CommandDone&)>;
  // Told of each command the poller applied, before its completion; on the poller thread, so
  // it must only hand the command on and return.
  using Observer = std::function<void(const Command&, const CommandDone&)>;

  UnitOwner(int32_t unit, SnapshotHub& hub, OwnerSettings settings,
            unitwatch::WatchOptions watch = {});
  // Stops the poller, answers what is still queued as stopped, and closes the board.
  ~UnitOwner();
  UnitOwner(const UnitOwner&) = delete;
  UnitOwner& operator=(const UnitOwner&) = delete;

  int32_t Unit() const { return unit_; }

  // Queues command and keeps the unit being read for the linger time. False, with nothing
  // queued and done never called, when the queue is full or the owner is stopping. A Read
  // finds the latest reading good enough when it is younger than the interval.
  bool Submit(const Command& command, Completion done);
  void Configure(const OwnerSettings& settings);
  OwnerSettings Settings() const;
  OwnerStatus Status() const;
  // One observer at a time (null: none). After it returns the one before is not called again.
  void Observe(Observer observer);

 private:
  struct Queued {
    Command command;
    Completion done;
  };
  // How often the unit is to be read now; none when nobody needs it.
  std::optional<std::chrono::milliseconds> ReadEveryLocked(
      std::chrono::steady_clock::time_point now) const;
  void Run();
  CommandDone Apply(const Command& command);
  void Note(const unitwatch::UnitSnapshot& snapshot);

  const int32_t unit_;
  SnapshotHub& hub_;
  unitwatch::UnitWatch watch_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  OwnerSettings settings_;
  std::deque<Queued> queue_;
  bool stopping_ = false;
  std::chrono::steady_clock::time_point requestedAt_{};
  bool requested_ = false;
  bool readInProgress_ = false;  // a reading at the interval is under way
  uint64_t opens_ = 0;
  bool wasOpen_ = false;      // poller thread only
  std::mutex observerMutex_;  // held while the observer is called, so Observe waits for it
  Observer observer_;
  std::thread thread_;
};

}  // namespace tolvard
