// SPDX-License-Identifier: MIT
// A watcher of one unit's board for tools that show or forward its state, over the library's
// ten functions only.
//
// It opens the unit on demand, keeps what it last learnt (the unit's state, the readings, the
// firmware version once per open, and what was set through it), and carries out commands. When
// a call fails with ResultCommError it closes the port and opens it again: at once, then after
// a growing pause (the backoff) while the board stays away, so an unplugged board comes back by
// itself at the next Read() after it is plugged in again. It has no thread of its own: the
// board is touched only inside Read() and the commands, so a tool that stops calling Read()
// stops reading the board.
//
// Each watcher serialises its own calls with a mutex of its own. The library has one lock and
// one set of transfer buffers for the whole process, so all watchers of a process also share
// one library mutex (no caller is refused as busy by another watcher's long call), and a watcher
// whose buffers another watcher's close released opens its port again before its next call.
// That works only while every call of the process into the library goes through watchers.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "TOLVAR.h"

namespace unitwatch {

enum class UnitState {
  Unchecked,     // nothing tried yet
  Present,       // the port is open and the board answered (readResult tells how)
  NotFound,      // no board of this unit was found
  InUse,         // the board's port is held by another program (or not permitted)
  NotAnswering,  // the port opened, but the board did not answer
  OpenFailed,    // the port could not be opened for another reason (see openError)
};

// Short stable names for programs ("present", "not-found", "in-use", "not-answering",
// "unchecked", "open-failed") and the state in plain words for people.
const char* UnitStateName(UnitState state);
const char* UnitStateWords(UnitState state);

// Settings the board does not report: what was last set through this watcher while the
// board stayed in sight; empty when unknown. All of it is forgotten when the unit is lost
// (not found, in use, not answering), since the board may have restarted or another program
// may have changed it meanwhile.
struct CounterSettings {
  std::optional<bool> running;
  std::optional<int32_t> edge;  // CounterEdgeRising, CounterEdgeFalling or CounterEdgeBoth
  std::optional<bool> debounce;
};

struct UnitSnapshot {
  int32_t unit = 0;
  UnitState state = UnitState::Unchecked;
  int openError = 0;  // errno (GetLastError() on Windows) of the last failed open, else 0
  // Result of the last reading: ResultOk when all the values below were read then.
  int32_t readResult = ResultOk;
  bool hasValues = false;  // din, dout and counts hold a complete reading
  uint16_t din = 0;
  uint8_t dout = 0;
  int32_t counts[2] = {0, 0};
  bool hasVersion = false;  // read once per open
  std::string version;      // UTF-8
  std::string detail;
  std::optional<uint8_t> defaultSet;  // the default output byte, as last set through the watcher
  CounterSettings counters[2];
  uint64_t readings = 0;                           // complete readings so far: grows with each one
  std::chrono::steady_clock::time_point readAt{};  // of the last complete reading
};

// What became of a command.
struct CommandOutcome {
  bool sent = false;          // false: the unit could not be opened and nothing was sent
  int32_t result = ResultOk;  // the library's result when sent
  UnitState state = UnitState::Unchecked;  // the unit's state afterwards
};

struct WatchOptions {
  // Pause after the first failed reopen; it doubles after each further failure up to the most.
  std::chrono::milliseconds firstBackoff{100};
  std::chrono::milliseconds mostBackoff{1000};
};

class UnitWatch {
 public:
  explicit UnitWatch(int32_t unit, WatchOptions options = {});
  ~UnitWatch();  // closes the port
  UnitWatch(const UnitWatch&) = delete;
  UnitWatch& operator=(const UnitWatch&) = delete;

  int32_t Unit() const { return unit_; }

  // Reads inputs, outputs and both counts (and the version once per open), opening the port
  // first when it is closed and the backoff has passed; without touching the board otherwise.
  UnitSnapshot Read();
  // What the watcher knows now, without touching the board.
  UnitSnapshot Last() const;

  // Commands open the port first if it is closed, whatever the backoff. A command is never
  // sent twice: after ResultCommError the port is closed and the next Read() reopens it.
  CommandOutcome SetDout(uint8_t value);
  // One output bit switched on or off, keeping the others as the board reports them.
  CommandOutcome SetDoutBit(int bit, bool on);
  // The outputs of mask switched to value's bits, the others kept as the board reports them.
  CommandOutcome SetDoutBits(uint8_t mask, uint8_t value);
  CommandOutcome SetDoutDefault(uint8_t value);
  // counter 0 or 1; action one of the TolvarCounterAction codes.
  CommandOutcome SetCounter(int32_t counter, int32_t action);
  CommandOutcome UpdateFw();

  // Closes the port (the next Read() or command opens it again); what was set is kept.
  void Close();

 private:
  bool EnsureOpenLocked(bool now);
  bool TryOpenLocked();
  void CloseLocked();
  void LoseLocked(UnitState state, int openError);
  int32_t ReadValuesLocked();
  template <typename Call>
  CommandOutcome CommandLocked(Call call);

  const int32_t unit_;
  const WatchOptions options_;
  mutable std::mutex mutex_;
  TolvarHandle handle_ = TOLVAR_INVALID_HANDLE;
  UnitSnapshot snapshot_;
  std::chrono::milliseconds backoff_{0};
  std::chrono::steady_clock::time_point nextOpen_{};
};

}  // namespace unitwatch
