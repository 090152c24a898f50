// SPDX-License-Identifier: MIT
// Every platform call an operation makes, failed in turn: the operation is run once to count
// its calls, then once per call and use with that one failing. After each run the result is
// the one that failure calls for, the lock is free, the shared buffers are whole or absent,
// nothing is left open or allocated, and no output was written that must stay untouched.
#include <gtest/gtest.h>

#include <cstdio>
#include <cwchar>
#include <functional>
#include <set>

#include "support/every_export.h"
#include "support/test_support.h"

namespace {

using testsupport::LockIsFree;

struct Tally {
  int sites = 0;
  int faults = 0;
};

// Runs run() with each call failing at each of its uses; check(call, nth) judges the outcome.
Tally Sweep(const std::function<void()>& run,
            const std::function<void(HostCall, unsigned long)>& check) {
  HostResetCalls();
  run();
  unsigned long uses[static_cast<unsigned>(HostCall::Count)] = {};
  for (const HostCallEntry& entry : HostCalls) {
    uses[static_cast<unsigned>(entry.call)] = HostCallCount(entry.call);
  }
  Tally tally;
  for (const HostCallEntry& entry : HostCalls) {
    if (entry.failure != HostCallFailure::CanFail) continue;  // never fails, nothing to sweep
    const HostCall call = entry.call;
    const unsigned long n = uses[static_cast<unsigned>(call)];
    if (n > 0) ++tally.sites;
    for (unsigned long nth = 1; nth <= n; ++nth) {
      HostResetCalls();
      HostFailCallAt(call, nth);
      check(call, nth);
      ++tally.faults;
    }
  }
  HostResetCalls();
  return tally;
}

void ExpectNothingLeft(unsigned long heapBlocks, unsigned long ports, const std::string& where) {
  EXPECT_TRUE(LockIsFree()) << where;
  EXPECT_EQ(HostOpenObjects(HostObject::RegistryKey), 0u) << where;
  EXPECT_EQ(HostOpenObjects(HostObject::DeviceInfoSet), 0u) << where;
  EXPECT_EQ(HostOpenObjects(HostObject::Port), ports) << where;
  EXPECT_EQ(HostOpenObjects(HostObject::HeapBlock), heapBlocks) << where;
  const bool none = SessionBuffers.CommandBuffer == nullptr &&
                    SessionBuffers.ReceiveBuffer == nullptr && SessionBuffers.ReplyLines == nullptr;
  EXPECT_TRUE(none || SessionBuffersAllocated()) << where;
}

std::string Where(const char* operation, HostCall call, unsigned long nth) {
  return std::string(operation) + ", " + HostCallName(call) + " failing at use " +
         std::to_string(nth);
}

TEST(FaultSweep, OpenRudoWithTwoBoardsOneMatching) {
  auto other = testsupport::StartBoard(2);
  auto board = testsupport::StartBoard(1);
  const unsigned long heapBlocks = HostOpenObjects(HostObject::HeapBlock);
  unsigned long allocations = 0;
  HostResetCalls();
  HANDLE first = OpenRudo(1);
  ASSERT_NE(first, INVALID_HANDLE_VALUE);
  allocations = HostCallCount(HostCall::HeapAlloc);
  CloseRudo(first);
  const Tally tally = Sweep(
      [] { CloseRudo(OpenRudo(1)); },
      [&](HostCall call, unsigned long nth) {
        const std::string where = Where("OpenRudo", call, nth);
        HANDLE handle = OpenRudo(1);
        const bool settings = call == HostCall::SetCommMask || call == HostCall::SetCommTimeouts ||
                              call == HostCall::SetCommState;
        // The last allocations of a successful open are the buffer set's.
        const bool buffers = call == HostCall::HeapAlloc && nth > allocations - SessionBufferBlocks;
        if (settings || buffers) {
          EXPECT_EQ(handle, INVALID_HANDLE_VALUE) << where;
          if (buffers) {
            EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY) << where;
          }
          EXPECT_FALSE(SessionBuffersAllocated()) << where;
        } else {
          // A failure in the search or the open costs one attempt; the next one succeeds.
          EXPECT_NE(handle, INVALID_HANDLE_VALUE) << where;
          EXPECT_TRUE(SessionBuffersAllocated()) << where;
          EXPECT_EQ(SetDout(handle, 0x42), ResultOk) << where;
        }
        CloseRudo(handle);
        ExpectNothingLeft(heapBlocks, 0, where);
      });
  std::printf("OpenRudo: %d call sites swept, %d faults injected\n", tally.sites, tally.faults);
  EXPECT_GE(tally.sites, 10);
}

TEST(FaultSweep, EveryExportsTransaction) {
  auto board = testsupport::StartBoard(1);
  HANDLE handle = OpenRudo(1);
  ASSERT_NE(handle, INVALID_HANDLE_VALUE);
  const unsigned long heapBlocks = HostOpenObjects(HostObject::HeapBlock);
  for (const testsupport::ExportCall& e : testsupport::EveryExport()) {
    e.resetOutputs();
    ASSERT_EQ(e.run(handle), ResultOk) << e.name;
    const std::string good = e.outputs();
    const Tally tally =
        Sweep([&] { e.run(handle); },
              [&](HostCall call, unsigned long nth) {
                const std::string where = Where(e.name, call, nth);
                e.resetOutputs();
                const std::string untouched = e.outputs();
                const std::size_t sentBefore = board->ReceivedLines().size();
                const int32_t result = e.run(handle);
                // The number of polls varies with timing: a fault armed past the last poll never
                // fires.
                const bool fired = HostCallCount(call) >= nth;
                // A transaction cut short after its write leaves the board's reply on its way: let
                // it land, so the next transaction's drain finds it rather than taking it for its
                // own.
                const bool written = HostCallCount(HostCall::WriteFile) > 0 &&
                                     !(fired && call == HostCall::WriteFile);
                if (result == ResultCommError && written) {
                  EXPECT_TRUE(testsupport::WaitUntil([&] {
                    const std::size_t received = board->ReceivedLines().size();
                    return received > sentBefore && board->Answered() == received &&
                           board->WaitingForHost() > 0;
                  })) << where;
                }
                const bool fails =
                    fired && (call == HostCall::ClearCommError || call == HostCall::WriteFile);
                EXPECT_EQ(result, fails ? ResultCommError : ResultOk) << where;
                if (fails && std::string(e.name) == "GetFwVersion") {
                  EXPECT_EQ(e.outputs(), "0/0") << where;  // emptied, then not filled
                } else {
                  EXPECT_EQ(e.outputs(), fails ? untouched : good) << where;
                }
                ExpectNothingLeft(heapBlocks, 1, where);
                EXPECT_TRUE(SessionBuffersAllocated()) << where;
              });
    std::printf("%s: %d call sites swept, %d faults injected\n", e.name, tally.sites, tally.faults);
    EXPECT_GE(tally.sites, 4) << e.name;
  }
  CloseRudo(handle);
}

}  // namespace
