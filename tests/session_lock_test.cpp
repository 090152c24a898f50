// SPDX-License-Identifier: MIT
// SessionLock and SessionBuffers: bounded lock attempts, argument errors without the lock,
// the lock released once on every path, callers served in the order they began to wait, and
// buffer sets that are whole or absent.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "link/session.h"
#include "link/session_test_hooks.h"
#include "support/every_export.h"
#include "support/test_support.h"

namespace {

using testsupport::EveryExport;
using testsupport::ExportCall;
using testsupport::LockHolder;
using testsupport::LockIsFree;

HANDLE ForgedHandle() { return reinterpret_cast<HANDLE>(0x12340); }

TEST(SessionLock, InvalidHandleIsRefusedAtOnceWhileTheLockIsHeld) {
  LockHolder holder;
  HostResetCalls();
  for (const ExportCall& e : EveryExport()) {
    for (HANDLE h : {static_cast<HANDLE>(nullptr), INVALID_HANDLE_VALUE}) {
      EXPECT_EQ(e.run(h), ResultInvalidHandle) << e.name;
    }
  }
  EXPECT_EQ(HostCallCount(HostCall::TryEnterCriticalSection), 0u);
  EXPECT_EQ(HostCallCount(HostCall::Sleep), 0u);
}

TEST(SessionLock, ArgumentErrorsAreReportedWithoutTheLock) {
  LockHolder holder;
  HostResetCalls();
  HANDLE h = ForgedHandle();
  int32_t count = 0;
  wchar_t text[TOLVAR_VERSION_CAPACITY];
  EXPECT_EQ(GetDin(h, nullptr), ResultInvalidArgument);
  EXPECT_EQ(GetDout(h, nullptr), ResultInvalidArgument);
  EXPECT_EQ(GetCounter(h, 0, nullptr), ResultInvalidArgument);
  EXPECT_EQ(GetCounter(h, 2, &count), ResultInvalidArgument);
  EXPECT_EQ(SetCounter(h, -1, CounterReset), ResultInvalidArgument);
  EXPECT_EQ(SetCounter(h, 0, 9), ResultInvalidArgument);
  EXPECT_EQ(GetFwVersion(h, nullptr, text), ResultInvalidArgument);
  EXPECT_EQ(GetFwVersion(h, text, nullptr), ResultInvalidArgument);
  EXPECT_EQ(HostCallCount(HostCall::TryEnterCriticalSection), 0u);
}

TEST(SessionLock, BusyAfterOneHundredAttemptsAndSleeps) {
  LockHolder holder;
  for (const ExportCall& e : EveryExport()) {
    HostResetCalls();
    EXPECT_EQ(e.run(ForgedHandle()), ResultBusy) << e.name;
    EXPECT_EQ(HostCallCount(HostCall::TryEnterCriticalSection), 100u) << e.name;
    EXPECT_EQ(HostCallCount(HostCall::Sleep), 100u) << e.name;
    EXPECT_EQ(HostCallCount(HostCall::ClearCommError), 0u) << e.name;  // nothing sent
  }
}

TEST(SessionLock, AcquiredOnALaterAttemptWhenFreedInTime) {
  HostResetCalls();
  HostFailCallAt(HostCall::TryEnterCriticalSection, 1);  // as if another thread held it once
  ASSERT_TRUE(AcquireSessionLock());
  ReleaseSessionLock();
  EXPECT_EQ(HostCallCount(HostCall::TryEnterCriticalSection), 2u);
  EXPECT_EQ(HostCallCount(HostCall::Sleep), 1u);
}

TEST(SessionLock, ReleasedOnceOnEveryPathOfEveryExport) {
  // A forged handle fails in the transaction; no buffers fails before it; a silent or
  // refusing board fails after it.
  auto board = testsupport::StartBoard(1);
  HANDLE open = OpenRudo(1);
  ASSERT_NE(open, INVALID_HANDLE_VALUE);
  boardsim::BoardBehaviour refusing;
  refusing.status = "ERROR";
  board->SetBehaviour(refusing);
  for (const ExportCall& e : EveryExport()) {
    EXPECT_EQ(e.run(open), ResultBadReply) << e.name;
    EXPECT_TRUE(LockIsFree()) << e.name;
    EXPECT_EQ(e.run(ForgedHandle()), ResultCommError) << e.name;
    EXPECT_TRUE(LockIsFree()) << e.name;
  }
  CloseRudo(open);
  for (const ExportCall& e : EveryExport()) {
    EXPECT_EQ(e.run(ForgedHandle()), ResultCommError) << e.name;
    EXPECT_TRUE(LockIsFree()) << e.name;
  }
}

// The same order wherever the tickets stand: at the start, across half their range, and
// across their wrap to the first ticket again.
TEST(SessionLock, WaitersGoInTheOrderTheyFirstFailed) {
  for (uint32_t firstTicket : {1u, 0x7FFFFFFFu, 0xFFFFFFFEu}) {
    SetNextSessionTicketForTests(firstTicket);
    LockHolder holder;
    SessionLockWaiter first, second, later;
    EXPECT_FALSE(TryEnterSessionLock(first));  // held: each takes its place
    EXPECT_FALSE(TryEnterSessionLock(second));
    holder.Release();
    // The lock is free, but first still waits: neither second nor a newcomer goes before it.
    EXPECT_FALSE(TryEnterSessionLock(second)) << firstTicket;
    EXPECT_FALSE(TryEnterSessionLock(later)) << firstTicket;
    ASSERT_TRUE(TryEnterSessionLock(first)) << firstTicket;
    ReleaseSessionLock();
    EXPECT_FALSE(TryEnterSessionLock(later)) << firstTicket;
    ASSERT_TRUE(TryEnterSessionLock(second)) << firstTicket;
    ReleaseSessionLock();
    ASSERT_TRUE(TryEnterSessionLock(later)) << firstTicket;
    ReleaseSessionLock();
    EXPECT_TRUE(LockIsFree());
  }
}

// More waiters than the line holds: the rest wait without a place, deferring to all who have
// one, and take a place once one is free, keeping the order in which they began to wait.
TEST(SessionLock, WaitersBeyondAFullLineKeepTheirOrder) {
  LockHolder holder;
  std::vector<std::unique_ptr<SessionLockWaiter>> placed;
  for (std::size_t i = 0; i < SessionLineCapacity; ++i) {
    placed.push_back(std::make_unique<SessionLockWaiter>());
    EXPECT_FALSE(TryEnterSessionLock(*placed.back()));
  }
  SessionLockWaiter beyond, after;  // beyond fails first, after next; no place for either
  EXPECT_FALSE(TryEnterSessionLock(beyond));
  EXPECT_FALSE(TryEnterSessionLock(after));
  holder.Release();
  EXPECT_FALSE(TryEnterSessionLock(beyond));  // every place waits ahead of it
  placed.erase(placed.begin());               // one gives up
  EXPECT_FALSE(TryEnterSessionLock(after));   // and after takes its place
  placed.erase(placed.begin());
  EXPECT_FALSE(TryEnterSessionLock(beyond));  // beyond the next one
  placed.clear();
  EXPECT_FALSE(TryEnterSessionLock(after));  // beyond began to wait first
  ASSERT_TRUE(TryEnterSessionLock(beyond));
  ReleaseSessionLock();
  ASSERT_TRUE(TryEnterSessionLock(after));
  ReleaseSessionLock();
}

// A caller whose place waits but who no longer tries, its thread suspended or starved of the
// processor, is passed over after a few tries rather than kept waiting for until every other
// caller is refused; once it tries again, it is first again.
TEST(SessionLock, APlaceWhoseCallerStopsTryingIsPassedOver) {
  SessionLockWaiter quiet;
  {
    LockHolder holder;
    EXPECT_FALSE(TryEnterSessionLock(quiet));
  }
  HostResetCalls();
  ASSERT_TRUE(AcquireSessionLock());
  ReleaseSessionLock();
  EXPECT_EQ(HostCallCount(HostCall::Sleep), SessionQuietTries);
  EXPECT_EQ(HostCallCount(HostCall::TryEnterCriticalSection), 1u);
  SessionLockWaiter newcomer;
  {
    LockHolder holder;
    EXPECT_FALSE(TryEnterSessionLock(quiet));  // it tries again
    EXPECT_FALSE(TryEnterSessionLock(newcomer));
  }
  EXPECT_FALSE(TryEnterSessionLock(newcomer));
  ASSERT_TRUE(TryEnterSessionLock(quiet));
  ReleaseSessionLock();
  ASSERT_TRUE(TryEnterSessionLock(newcomer));
  ReleaseSessionLock();
}

// Whoever gives up, after its last try or at any point, leaves no place behind that a later
// caller would defer to: the next caller gets the lock at its first try.
TEST(SessionLock, ACallerThatGivesUpLeavesNoPlaceBehind) {
  struct Case {
    const char* name;
    std::function<void()> giveUp;  // runs while another thread holds the lock
  };
  std::vector<Case> cases;
  for (const ExportCall& e : EveryExport()) {
    cases.push_back({e.name, [&e] { EXPECT_EQ(e.run(ForgedHandle()), ResultBusy) << e.name; }});
  }
  cases.push_back({"CloseRudo", [] { CloseRudo(ForgedHandle()); }});
  cases.push_back({"CloseRudo of an invalid handle", [] { CloseRudo(INVALID_HANDLE_VALUE); }});
  cases.push_back(
      {"OpenRudo", [] { EXPECT_EQ(OpenRudo(1), INVALID_HANDLE_VALUE); }});  // all its attempts
  cases.push_back({"a waiter after one try", [] {
                     SessionLockWaiter waiter;
                     EXPECT_FALSE(TryEnterSessionLock(waiter));
                   }});
  for (const Case& c : cases) {
    {
      LockHolder holder;
      HostResetCalls();
      c.giveUp();
      EXPECT_GT(HostCallCount(HostCall::TryEnterCriticalSection), 0u) << c.name;
    }
    HostResetCalls();
    uint16_t value = 0;
    EXPECT_EQ(GetDin(ForgedHandle(), &value), ResultCommError) << c.name;
    EXPECT_EQ(HostCallCount(HostCall::TryEnterCriticalSection), 1u) << c.name;
    EXPECT_EQ(HostCallCount(HostCall::Sleep), 0u) << c.name;
  }
}

// The holder entering again (CloseRudo within OpenRudo) never waits behind the line.
TEST(SessionLock, TheHolderEntersAgainWhileOthersWait) {
  auto board = testsupport::StartBoard(1);
  ASSERT_TRUE(AcquireSessionLock());
  std::promise<void> placed;
  std::promise<void> leave;
  std::thread waiting([&] {
    SessionLockWaiter waiter;
    EXPECT_FALSE(TryEnterSessionLock(waiter));  // held by this test: takes its place
    placed.set_value();
    leave.get_future().wait_for(std::chrono::seconds(30));
  });
  ASSERT_EQ(placed.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  HostResetCalls();
  EXPECT_TRUE(AcquireSessionLock());
  ReleaseSessionLock();
  EXPECT_EQ(HostCallCount(HostCall::TryEnterCriticalSection), 1u);
  // OpenRudo within the hold, its line settings refused, so it calls CloseRudo inside its own
  // hold: the port is closed there and then, not left for the outer release.
  HostResetCalls();
  HostFailCallAt(HostCall::SetCommState, 1);
  EXPECT_EQ(OpenRudo(1), INVALID_HANDLE_VALUE);
  EXPECT_EQ(HostCallCount(HostCall::CloseHandle), 1u);
  EXPECT_EQ(HostOpenObjects(HostObject::Port), 0u);
  EXPECT_EQ(HostCallCount(HostCall::Sleep), 0u);
  ReleaseSessionLock();
  leave.set_value();
  waiting.join();
  EXPECT_TRUE(LockIsFree());
}

// One thread calls back to back, as a poll loop does, and lets go only to take the lock
// again at once; a few others make calls meanwhile. Each of them is served within its tries:
// the poller defers to those already waiting.
TEST(SessionLock, ACallerThatCallsBackToBackStarvesNobody) {
  constexpr int Others = 4;
  constexpr int CallsEach = 10;
  auto board = testsupport::StartBoard(1);
  HANDLE h = OpenRudo(1);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  std::atomic<bool> othersDone{false};
  std::atomic<int> pollerCalls{0};
  std::thread poller([&] {
    while (!othersDone) {
      uint16_t value = 0;
      GetDin(h, &value);
      ++pollerCalls;
    }
  });
  ASSERT_TRUE(testsupport::WaitUntil([&] { return pollerCalls >= 2; }, 30000));
  std::vector<int> notOk(Others, 0);
  std::vector<std::thread> others;
  for (int t = 0; t < Others; ++t) {
    others.emplace_back([&, t] {
      for (int i = 0; i < CallsEach; ++i) {
        uint8_t outputs = 0;
        int32_t count = 0;
        const int32_t result = i % 3 == 0   ? SetDout(h, static_cast<uint8_t>(i))
                               : i % 3 == 1 ? GetDout(h, &outputs)
                                            : GetCounter(h, 0, &count);
        notOk[t] += result != ResultOk;
      }
    });
  }
  for (std::thread& other : others) other.join();
  othersDone = true;
  poller.join();
  for (int t = 0; t < Others; ++t) EXPECT_EQ(notOk[t], 0) << "caller " << t;
  CloseRudo(h);
}

TEST(SessionBuffers, AFailedAllocationLeavesTheSetAsItWas) {
  // Each allocation of a set fails in turn, with and without a set in place.
  for (bool withSet : {false, true}) {
    for (unsigned long nth = 1; nth <= SessionBufferBlocks; ++nth) {
      ASSERT_TRUE(AcquireSessionLock());
      ReleaseSessionBuffers();
      if (withSet) {
        ASSERT_TRUE(AllocateSessionBuffers());
      }
      const SessionBufferSet before = SessionBuffers;
      const unsigned long blocks = HostOpenObjects(HostObject::HeapBlock);
      HostFailCallAt(HostCall::HeapAlloc, nth);
      EXPECT_FALSE(AllocateSessionBuffers()) << nth;
      EXPECT_EQ(SessionBuffers.CommandBuffer, before.CommandBuffer);
      EXPECT_EQ(SessionBuffers.ReplyLines, before.ReplyLines);
      EXPECT_EQ(SessionBuffersAllocated(), withSet);
      EXPECT_EQ(HostOpenObjects(HostObject::HeapBlock), blocks) << nth;
      ReleaseSessionBuffers();
      EXPECT_EQ(SessionBuffers.CommandBuffer, nullptr);
      EXPECT_EQ(SessionBuffers.ReceiveBuffer, nullptr);
      EXPECT_EQ(SessionBuffers.ReplyLines, nullptr);
      ReleaseSessionLock();
    }
  }
  HostResetCalls();
}

TEST(SessionBuffers, AFreshSetReplacesTheOldAndFreesIt) {
  ASSERT_TRUE(AcquireSessionLock());
  ReleaseSessionBuffers();
  const unsigned long blocks = HostOpenObjects(HostObject::HeapBlock);
  ASSERT_TRUE(AllocateSessionBuffers());
  EXPECT_EQ(HostOpenObjects(HostObject::HeapBlock), blocks + SessionBufferBlocks);
  ASSERT_TRUE(AllocateSessionBuffers());
  EXPECT_EQ(HostOpenObjects(HostObject::HeapBlock), blocks + SessionBufferBlocks);
  ReleaseSessionBuffers();
  EXPECT_EQ(HostOpenObjects(HostObject::HeapBlock), blocks);
  ReleaseSessionBuffers();  // no set: frees nothing
  EXPECT_EQ(HostOpenObjects(HostObject::HeapBlock), blocks);
  ReleaseSessionLock();
}

}  // namespace
