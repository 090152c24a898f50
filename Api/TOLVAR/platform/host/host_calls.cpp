// SPDX-License-Identifier: MIT
#include "host_calls.h"

#include <atomic>

#include "host_test_hooks.h"

namespace {

constexpr unsigned CallCount = static_cast<unsigned>(HostCall::Count);

// A fault armed by a test. The error and the span are stored before the count, so a call
// that sees the count sees them too.
struct ArmedFault {
  std::atomic<unsigned long> at{0};  // 0: none armed; else the use that fails first
  std::atomic<DWORD> error{ERROR_GEN_FAILURE};
  std::atomic<bool> lasting{false};
};

std::atomic<unsigned long> callCounts[CallCount];
ArmedFault faults[CallCount];
// Counting costs an atomic update at every call, several for each device a search walks, so
// calls are counted only once a test has asked for it; the shipped library, which no test
// drives, skips them. Faults need the counts, so arming one counts too.
std::atomic<bool> counting{false};

unsigned IndexOf(HostCall call) { return static_cast<unsigned>(call) % CallCount; }

}  // namespace

bool HostCallFails(HostCall call, DWORD& error) {
  if (!counting.load(std::memory_order_relaxed)) return false;
  const unsigned i = IndexOf(call);
  const unsigned long count = callCounts[i].fetch_add(1) + 1;
  if (!HostCallCanFail(call)) return false;
  ArmedFault& fault = faults[i];
  unsigned long at = fault.at.load();
  if (at == 0 || count < at) return false;
  // A single fault is taken by exactly one use, even when several threads get this far.
  if (!fault.lasting.load() && (count != at || !fault.at.compare_exchange_strong(at, 0))) {
    return false;
  }
  error = fault.error.load();
  return true;
}

void HostCountCall(HostCall call) {
  if (counting.load(std::memory_order_relaxed)) callCounts[IndexOf(call)].fetch_add(1);
}

unsigned long HostCallCount(HostCall call) { return callCounts[IndexOf(call)].load(); }

void HostFailCallAt(HostCall call, unsigned long nth, DWORD error, HostFaultSpan span) {
  const unsigned i = IndexOf(call);
  if (!HostCallCanFail(call)) return;
  faults[i].at.store(0);
  faults[i].error.store(error);
  faults[i].lasting.store(span == HostFaultSpan::EveryLaterUse);
  faults[i].at.store(nth == 0 ? 0 : callCounts[i].load() + nth);
  counting.store(true);
}

void HostResetCalls() {
  for (unsigned i = 0; i < CallCount; ++i) {
    faults[i].at.store(0);
    callCounts[i].store(0);
  }
  counting.store(true);
}

void HostStopCountingCalls() {
  HostResetCalls();
  counting.store(false);
}
