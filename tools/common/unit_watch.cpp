// SPDX-License-Identifier: MIT
#include "unit_watch.h"

#include <algorithm>

#include "counter_action_text.h"
#include "tool_platform.h"
#include "wide_utf8.h"

namespace unitwatch {

namespace {

// The library's lock and buffers are the process's, so its watchers share these two.
std::mutex& LibraryMutex() {
  static std::mutex mutex;
  return mutex;
}
// True from a successful OpenRudo until the next CloseRudo: only then do the transfer buffers
// that every open handle shares exist. Guarded by LibraryMutex().
bool buffersLive = false;

UnitState StateOfOpenError(int error) {
  switch (toolplatform::ClassifyOpenError(error)) {
    case toolplatform::OpenFailure::NotFound:
      return UnitState::NotFound;
    case toolplatform::OpenFailure::InUse:
      return UnitState::InUse;
    default:
      return UnitState::OpenFailed;
  }
}

bool Valid(TolvarHandle handle) { return handle != TOLVAR_INVALID_HANDLE && handle != nullptr; }

}  // namespace

UnitWatch::UnitWatch(int32_t unit, WatchOptions options) : unit_(unit), options_(options) {
  snapshot_.unit = unit;
}

UnitWatch::~UnitWatch() { Close(); }

UnitSnapshot UnitWatch::Last() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return snapshot_;
}

void UnitWatch::Close() {
  std::lock_guard<std::mutex> guard(mutex_);
  std::lock_guard<std::mutex> library(LibraryMutex());
  if (!Valid(handle_)) return;
  CloseLocked();
  // Another program may take the board while it is closed here.
  snapshot_.defaultSet.reset();
  for (CounterSettings& counter : snapshot_.counters) counter = CounterSettings{};
}

// Both EnsureOpenLocked and the calls below run under mutex_ and LibraryMutex().
void UnitWatch::CloseLocked() {
  if (!Valid(handle_)) return;
  CloseRudo(handle_);
  handle_ = TOLVAR_INVALID_HANDLE;
  buffersLive = false;
  snapshot_.hasVersion = false;
}

bool UnitWatch::TryOpenLocked() {
  toolplatform::ClearOpenError();
  TolvarHandle handle = OpenRudo(unit_);
  if (Valid(handle)) {
    handle_ = handle;
    buffersLive = true;
    snapshot_.openError = 0;
    return true;
  }
  const int error = toolplatform::LastOpenError();
  LoseLocked(StateOfOpenError(error), error);
  return false;
}

void UnitWatch::LoseLocked(UnitState state, int openError) {
  snapshot_.state = state;
  snapshot_.openError = openError;
  snapshot_.hasValues = false;
  snapshot_.hasVersion = false;
  snapshot_.version.clear();
  snapshot_.detail.clear();
  snapshot_.defaultSet.reset();
  for (CounterSettings& counter : snapshot_.counters) counter = CounterSettings{};
  backoff_ =
      backoff_.count() == 0 ? options_.firstBackoff : std::min(backoff_ * 2, options_.mostBackoff);
  nextOpen_ = std::chrono::steady_clock::now() + backoff_;
}

bool UnitWatch::EnsureOpenLocked(bool now) {
  if (Valid(handle_)) {
    if (buffersLive) return true;
    // Another watcher's close released the buffers this handle works in.
    CloseLocked();
    return TryOpenLocked();
  }
  if (!now && std::chrono::steady_clock::now() < nextOpen_) return false;
  return TryOpenLocked();
}

int32_t UnitWatch::ReadValuesLocked() {
  if (!snapshot_.hasVersion) {
    wchar_t version[TOLVAR_VERSION_CAPACITY] = {};
    wchar_t detail[TOLVAR_VERSION_CAPACITY] = {};
    const int32_t result = GetFwVersion(handle_, version, detail);
    if (result == ResultCommError) return result;
    // A version the board would not give is asked for again at the next reading.
    if (result == ResultOk) {
      snapshot_.hasVersion = true;
      snapshot_.version = WideToUtf8(version, TOLVAR_VERSION_CAPACITY);
      snapshot_.detail = WideToUtf8(detail, TOLVAR_VERSION_CAPACITY);
    }
  }
  uint16_t din = 0;
  uint8_t dout = 0;
  int32_t counts[2] = {0, 0};
  int32_t result = GetDin(handle_, &din);
  if (result == ResultOk) result = GetDout(handle_, &dout);
  if (result == ResultOk) result = GetCounter(handle_, 0, &counts[0]);
  if (result == ResultOk) result = GetCounter(handle_, 1, &counts[1]);
  snapshot_.readResult = result;
  // A board that answers, even with an error, is there.
  if (result == ResultOk || result == ResultBadReply) snapshot_.state = UnitState::Present;
  if (result != ResultOk) {
    snapshot_.hasValues = false;
    return result;
  }
  snapshot_.hasValues = true;
  snapshot_.din = din;
  snapshot_.dout = dout;
  snapshot_.counts[0] = counts[0];
  snapshot_.counts[1] = counts[1];
  snapshot_.readings += 1;
  snapshot_.readAt = std::chrono::steady_clock::now();
  backoff_ = std::chrono::milliseconds(0);
  return result;
}

UnitSnapshot UnitWatch::Read() {
  std::lock_guard<std::mutex> guard(mutex_);
  if (!Valid(handle_) && std::chrono::steady_clock::now() < nextOpen_) return snapshot_;
  std::lock_guard<std::mutex> library(LibraryMutex());
  const bool wasPresent = snapshot_.state == UnitState::Present;
  if (!EnsureOpenLocked(false)) return snapshot_;
  if (ReadValuesLocked() == ResultCommError) {
    CloseLocked();
    // Unplugged, or not answering: a fresh open tells which. Settings may have been lost. A
    // board already known not to answer gets no second try now: each one holds the library
    // for the whole reply time-out.
    snapshot_.defaultSet.reset();
    for (CounterSettings& counter : snapshot_.counters) counter = CounterSettings{};
    if (!wasPresent || (TryOpenLocked() && ReadValuesLocked() == ResultCommError)) {
      CloseLocked();
      LoseLocked(UnitState::NotAnswering, 0);
      snapshot_.readResult = ResultCommError;
    }
  }
  return snapshot_;
}

template <typename Call>
CommandOutcome UnitWatch::CommandLocked(Call call) {
  CommandOutcome outcome;
  std::lock_guard<std::mutex> library(LibraryMutex());
  if (EnsureOpenLocked(true)) {
    outcome.sent = true;
    outcome.result = call(handle_);
    if (outcome.result == ResultCommError) {
      CloseLocked();
      LoseLocked(UnitState::NotAnswering, 0);
      snapshot_.readResult = ResultCommError;
      nextOpen_ = std::chrono::steady_clock::now();  // the next Read() finds out why
    }
  }
  outcome.state = snapshot_.state;
  return outcome;
}

CommandOutcome UnitWatch::SetDout(uint8_t value) {
  std::lock_guard<std::mutex> guard(mutex_);
  return CommandLocked([&](TolvarHandle handle) {
    const int32_t result = ::SetDout(handle, value);
    if (result == ResultOk) snapshot_.dout = value;
    return result;
  });
}

CommandOutcome UnitWatch::SetDoutBit(int bit, bool on) {
  if (bit < 0 || bit > 7) return CommandOutcome{false, ResultInvalidArgument, Last().state};
  const uint8_t mask = static_cast<uint8_t>(1u << bit);
  return SetDoutBits(mask, on ? mask : 0);
}

CommandOutcome UnitWatch::SetDoutBits(uint8_t mask, uint8_t value) {
  std::lock_guard<std::mutex> guard(mutex_);
  return CommandLocked([&](TolvarHandle handle) {
    uint8_t dout = 0;
    int32_t result = ::GetDout(handle, &dout);
    if (result != ResultOk) return result;
    const uint8_t next = static_cast<uint8_t>((dout & ~mask) | (value & mask));
    result = ::SetDout(handle, next);
    if (result == ResultOk) snapshot_.dout = next;
    return result;
  });
}

CommandOutcome UnitWatch::SetDoutDefault(uint8_t value) {
  std::lock_guard<std::mutex> guard(mutex_);
  return CommandLocked([&](TolvarHandle handle) {
    const int32_t result = ::SetDoutDefault(handle, value);
    if (result == ResultOk) snapshot_.defaultSet = value;
    return result;
  });
}

CommandOutcome UnitWatch::SetCounter(int32_t counter, int32_t action) {
  if (counter < 0 || counter > 1 || CounterActionValue(action).empty()) {  // not an action
    return CommandOutcome{false, ResultInvalidArgument, Last().state};
  }
  std::lock_guard<std::mutex> guard(mutex_);
  return CommandLocked([&](TolvarHandle handle) {
    const int32_t result = ::SetCounter(handle, counter, action);
    if (result != ResultOk) return result;
    CounterSettings& settings = snapshot_.counters[counter];
    switch (action) {
      case CounterStart:
      case CounterRestart:
        settings.running = true;
        break;
      case CounterStop:
        settings.running = false;
        break;
      case CounterEdgeRising:
      case CounterEdgeFalling:
      case CounterEdgeBoth:
        settings.edge = action;
        break;
      case CounterDebounceEnable:
        settings.debounce = true;
        break;
      case CounterDebounceDisable:
        settings.debounce = false;
        break;
      default:
        break;  // a reset changes the count only
    }
    if ((action == CounterReset || action == CounterRestart) && snapshot_.hasValues) {
      snapshot_.counts[counter] = 0;
    }
    return result;
  });
}

CommandOutcome UnitWatch::UpdateFw() {
  std::lock_guard<std::mutex> guard(mutex_);
  return CommandLocked([](TolvarHandle handle) { return ::UpdateFw(handle); });
}

}  // namespace unitwatch
