// SessionLock and SessionBuffers: bounded lock attempts, argument errors without the lock,
// the lock released once on every path, and buffer sets that are whole or absent.
#include <gtest/gtest.h>

#include "link/session.h"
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
