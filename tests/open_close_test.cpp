// SPDX-License-Identifier: MIT
// OpenRudo, ConfigurePort and CloseRudo against simulated boards on pseudo-terminals.
#include <gtest/gtest.h>
#include <termios.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <future>
#include <thread>
#include <vector>

#include "link/pending_closes.h"
#include "link/port_open.h"
#include "link/session_test_hooks.h"
#include "support/open_descriptors.h"
#include "support/test_support.h"

namespace {

using testsupport::LockHolder;
using testsupport::LockIsFree;
using testsupport::WaitUntil;

class OpenCloseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::AnnounceDirectory();
    HostResetCalls();
  }
  void TearDown() override { HostResetCalls(); }
};

TEST_F(OpenCloseTest, UnitOtherThanOneOrTwoIsRefusedAtOnce) {
  auto board = testsupport::StartBoard(1);
  LockHolder holder;  // it would be waited for if the lock were sought
  for (int32_t unit : {0, 3, -1, INT_MIN, INT_MAX, 257}) {
    HostResetCalls();
    SetLastError(12345);
    EXPECT_EQ(OpenRudo(unit), INVALID_HANDLE_VALUE) << unit;
    EXPECT_EQ(GetLastError(), 12345u) << unit;
    EXPECT_EQ(HostCallCount(HostCall::TryEnterCriticalSection), 0u) << unit;
    EXPECT_EQ(HostCallCount(HostCall::Sleep), 0u) << unit;
  }
}

TEST_F(OpenCloseTest, AbsentBoardFailsAfterOneHundredAttemptsWithFileNotFound) {
  auto other = testsupport::StartBoard(2);
  EXPECT_EQ(OpenRudo(1), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(HostCallCount(HostCall::SetupDiGetClassDevsW), 100u);
  EXPECT_EQ(HostCallCount(HostCall::Sleep), 100u);
  EXPECT_EQ(HostCallCount(HostCall::CreateFileW), 0u);
  EXPECT_TRUE(LockIsFree());
}

TEST_F(OpenCloseTest, LockHeldElsewhereUsesUpTheAttemptsAndSaysBusy) {
  auto board = testsupport::StartBoard(1);
  LockHolder holder;
  HostResetCalls();
  // Whatever an earlier call left (ENOTTY from a terminal without modem lines, say) is no
  // answer for this failure.
  SetLastError(777);
  errno = ENOTTY;
  EXPECT_EQ(OpenRudo(1), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_BUSY);
  EXPECT_EQ(errno, EBUSY);
  EXPECT_EQ(HostCallCount(HostCall::TryEnterCriticalSection), 100u);
  EXPECT_EQ(HostCallCount(HostCall::SetupDiGetClassDevsW), 0u);
}

TEST_F(OpenCloseTest, BoardThatAppearsWhileRetryingIsOpened) {
  boardsim::PtyBoard board(1);
  std::string error;
  ASSERT_TRUE(board.Start(error)) << error;
  // Many devices that do not match make each walk slow, so the retries last long enough for
  // the announcement to land on a loaded machine.
  std::vector<HostDevice> others(3000);
  for (HostDevice& other : others) {
    other.portName = L"COM9";
    other.hardwareIds = HostMultiStringProperty({L"USB\\VID_1234&PID_0001"});
    other.location = HostStringProperty(L"Port_#0007.Hub_#0001");
  }
  HostSetFixtureDevices(others);
  auto opening = std::async(std::launch::async, [] { return OpenRudo(1); });
  ASSERT_TRUE(WaitUntil([] { return HostCallCount(HostCall::SetupDiGetClassDevsW) >= 3; }));
  ASSERT_TRUE(board.Announce(testsupport::AnnounceDirectory(), "late", error)) << error;
  HANDLE handle = opening.get();
  HostSetFixtureDevices({});
  ASSERT_NE(handle, INVALID_HANDLE_VALUE);
  EXPECT_LT(HostCallCount(HostCall::SetupDiGetClassDevsW), 100u);
  EXPECT_EQ(SetDout(handle, 0x5A), ResultOk);
  CloseRudo(handle);
}

TEST_F(OpenCloseTest, SecondOpenOfAnOpenUnitFailsWithAccessDenied) {
  auto board = testsupport::StartBoard(1);
  HANDLE first = OpenRudo(1);
  ASSERT_NE(first, INVALID_HANDLE_VALUE);
  HostResetCalls();
  EXPECT_EQ(OpenRudo(1), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(HostCallCount(HostCall::CreateFileW), 100u);
  EXPECT_TRUE(LockIsFree());
  EXPECT_EQ(SetDout(first, 1), ResultOk);  // the first open is untouched
  CloseRudo(first);
  HANDLE again = OpenRudo(1);
  EXPECT_NE(again, INVALID_HANDLE_VALUE);
  CloseRudo(again);
}

TEST_F(OpenCloseTest, AFaultThatLastsGivesTheCallerItsOwnErrorAfterEveryAttempt) {
  auto board = testsupport::StartBoard(1);
  struct {
    HostCall call;
    DWORD error;
    DWORD lastError;  // what OpenRudo's caller reads
    int errnoValue;
    unsigned long opens;  // CreateFileW calls made
  } cases[] = {
      {HostCall::CreateFileW, ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED, EACCES, 100},
      {HostCall::CreateFileW, ERROR_FILE_NOT_FOUND, ERROR_FILE_NOT_FOUND, ENOENT, 100},
      {HostCall::CreateFileW, ERROR_NOT_ENOUGH_MEMORY, ERROR_NOT_ENOUGH_MEMORY, ENOMEM, 100},
      // A search that cannot run finds no board, whatever stopped it.
      {HostCall::SetupDiGetClassDevsW, ERROR_NOT_ENOUGH_MEMORY, ERROR_FILE_NOT_FOUND, ENOENT, 0},
      {HostCall::RegQueryValueExW, ERROR_ACCESS_DENIED, ERROR_FILE_NOT_FOUND, ENOENT, 0},
  };
  for (const auto& c : cases) {
    const std::string where = std::string(HostCallName(c.call)) + " " + std::to_string(c.error);
    HostResetCalls();
    HostFailCallAt(c.call, 1, c.error, HostFaultSpan::EveryLaterUse);
    errno = 0;
    EXPECT_EQ(OpenRudo(1), INVALID_HANDLE_VALUE) << where;
    EXPECT_EQ(errno, c.errnoValue) << where;
    EXPECT_EQ(GetLastError(), c.lastError) << where;
    EXPECT_EQ(HostCallCount(HostCall::CreateFileW), c.opens) << where;
    EXPECT_EQ(HostOpenObjects(HostObject::Port), 0u) << where;
    EXPECT_TRUE(LockIsFree()) << where;
  }
  // The same fault on one use only costs one attempt.
  HostResetCalls();
  HostFailCallAt(HostCall::CreateFileW, 1, ERROR_ACCESS_DENIED);
  HANDLE handle = OpenRudo(1);
  EXPECT_NE(handle, INVALID_HANDLE_VALUE);
  EXPECT_EQ(HostCallCount(HostCall::CreateFileW), 2u);
  CloseRudo(handle);
}

TEST_F(OpenCloseTest, LineSettingsOnTheTerminal) {
  auto board = testsupport::StartBoard(1);
  HANDLE handle = OpenRudo(1);
  ASSERT_NE(handle, INVALID_HANDLE_VALUE);
  termios t{};
  ASSERT_TRUE(board->HostSettings(t));
  EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B115200));
  EXPECT_EQ(cfgetispeed(&t), static_cast<speed_t>(B115200));
  EXPECT_EQ(t.c_cflag & CSTOPB, 0u);
  EXPECT_EQ(t.c_cflag & CRTSCTS, 0u);
  EXPECT_EQ(t.c_cflag & HUPCL, 0u);
  EXPECT_EQ(t.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
  EXPECT_EQ(t.c_iflag & (IXON | IXOFF | IXANY | ICRNL | INLCR | IGNCR | ISTRIP), 0u);
  EXPECT_EQ(t.c_oflag & OPOST, 0u);
  EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
  CloseRudo(handle);
}

// Reads rely on having no time-outs (they ask only for what is queued); the write alone is
// bounded, of the order of the reply wait, so a board that stops taking data cannot hold the
// lock without end.
TEST_F(OpenCloseTest, ConfigurePortLeavesReadsWithoutTimeOutsAndBoundsTheWrite) {
  auto board = testsupport::StartBoard(1);
  HANDLE handle = OpenRudo(1);
  ASSERT_NE(handle, INVALID_HANDLE_VALUE);
  COMMTIMEOUTS t = {9, 9, 9, 9, 9};
  ASSERT_TRUE(GetCommTimeouts(handle, &t));
  EXPECT_EQ(t.ReadIntervalTimeout, 0u);
  EXPECT_EQ(t.ReadTotalTimeoutMultiplier, 0u);
  EXPECT_EQ(t.ReadTotalTimeoutConstant, 0u);
  EXPECT_EQ(t.WriteTotalTimeoutMultiplier, 0u);
  EXPECT_EQ(t.WriteTotalTimeoutConstant, WriteTotalTimeoutMs);
  EXPECT_EQ(WriteTotalTimeoutMs, 500u);
  CloseRudo(handle);
}

TEST_F(OpenCloseTest, ConfigurePortFailureBits) {
  auto board = testsupport::StartBoard(1);
  HANDLE handle = OpenRudo(1);
  ASSERT_NE(handle, INVALID_HANDLE_VALUE);
  struct {
    std::vector<HostCall> failing;
    uint32_t bits;
  } cases[] = {{{}, 0},
               {{HostCall::SetCommMask}, 2},
               {{HostCall::SetCommTimeouts}, 2},
               {{HostCall::SetCommMask, HostCall::SetCommTimeouts}, 2},
               {{HostCall::SetCommState}, 8},
               {{HostCall::SetCommMask, HostCall::SetCommState}, 10}};
  for (const auto& c : cases) {
    HostResetCalls();
    for (HostCall call : c.failing) HostFailCallAt(call, 1);
    EXPECT_EQ(ConfigurePort(handle), c.bits);
    for (HostCall call :
         {HostCall::SetCommMask, HostCall::SetCommTimeouts, HostCall::SetCommState}) {
      EXPECT_EQ(HostCallCount(call), 1u) << HostCallName(call);  // all three, whatever failed
    }
  }
  HostResetCalls();
  EXPECT_EQ(ConfigurePort(nullptr), 16u);
  EXPECT_EQ(ConfigurePort(INVALID_HANDLE_VALUE), 16u);
  EXPECT_EQ(HostCallCount(HostCall::SetCommMask), 0u);
  CloseRudo(handle);
}

TEST_F(OpenCloseTest, FailedLineSettingsCloseThePortAndReleaseTheBuffers) {
  auto board = testsupport::StartBoard(1);
  const struct {
    HostCall call;
    DWORD error;      // what the failing setting left
    DWORD lastError;  // what OpenRudo's caller reads
    int errnoValue;
  } cases[] = {
      // A board that hangs up while its port is set up.
      {HostCall::SetCommState, ERROR_GEN_FAILURE, ERROR_GEN_FAILURE, EIO},
      {HostCall::SetCommTimeouts, ERROR_INVALID_PARAMETER, ERROR_INVALID_PARAMETER, EINVAL},
      {HostCall::SetCommMask, ERROR_GEN_FAILURE, ERROR_GEN_FAILURE, EIO},
      // A setting that failed without a reason is still no success.
      {HostCall::SetCommState, ERROR_SUCCESS, ERROR_GEN_FAILURE, EIO},
  };
  for (const auto& c : cases) {
    const std::string where = std::string(HostCallName(c.call)) + " " + std::to_string(c.error);
    HostResetCalls();
    const unsigned long blocks = HostOpenObjects(HostObject::HeapBlock);
    HostFailCallAt(c.call, 1, c.error);
    errno = 0;
    EXPECT_EQ(OpenRudo(1), INVALID_HANDLE_VALUE) << where;
    EXPECT_EQ(GetLastError(), c.lastError) << where;
    EXPECT_EQ(errno, c.errnoValue) << where;
    EXPECT_EQ(HostOpenObjects(HostObject::Port), 0u);
    EXPECT_EQ(HostOpenObjects(HostObject::HeapBlock), blocks);
    EXPECT_FALSE(SessionBuffersAllocated());
    EXPECT_TRUE(LockIsFree());
  }
  HANDLE handle = OpenRudo(1);  // and the port opens again afterwards
  EXPECT_NE(handle, INVALID_HANDLE_VALUE);
  CloseRudo(handle);
}

TEST_F(OpenCloseTest, FailedBufferAllocationClosesThePortWithNotEnoughMemory) {
  auto board = testsupport::StartBoard(1);
  HANDLE handle = OpenRudo(1);
  ASSERT_NE(handle, INVALID_HANDLE_VALUE);
  CloseRudo(handle);
  HostResetCalls();
  handle = OpenRudo(1);
  ASSERT_NE(handle, INVALID_HANDLE_VALUE);
  CloseRudo(handle);
  // The search's allocations, then the buffer set's.
  const unsigned long allocations = HostCallCount(HostCall::HeapAlloc);
  for (unsigned long nth = allocations - SessionBufferBlocks + 1; nth <= allocations; ++nth) {
    HostResetCalls();
    const unsigned long blocks = HostOpenObjects(HostObject::HeapBlock);
    HostFailCallAt(HostCall::HeapAlloc, nth);
    EXPECT_EQ(OpenRudo(1), INVALID_HANDLE_VALUE) << nth;
    EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(HostOpenObjects(HostObject::Port), 0u);
    EXPECT_EQ(HostOpenObjects(HostObject::HeapBlock), blocks);
    EXPECT_TRUE(LockIsFree());
  }
}

TEST_F(OpenCloseTest, CloseOfAnInvalidHandleTakesTheLockAndClosesNothing) {
  auto board = testsupport::StartBoard(1);
  HANDLE handle = OpenRudo(1);
  ASSERT_NE(handle, INVALID_HANDLE_VALUE);
  for (HANDLE invalid : {static_cast<HANDLE>(nullptr), INVALID_HANDLE_VALUE}) {
    HostResetCalls();
    CloseRudo(invalid);
    EXPECT_EQ(HostCallCount(HostCall::TryEnterCriticalSection), 1u);
    EXPECT_EQ(HostCallCount(HostCall::CloseHandle), 0u);
    EXPECT_TRUE(SessionBuffersAllocated());
    EXPECT_TRUE(LockIsFree());
  }
  CloseRudo(handle);
}

TEST_F(OpenCloseTest, CloseWhileTheLockIsHeldHappensWhenTheHolderLetsGo) {
  auto board = testsupport::StartBoard(1);
  HANDLE handle = OpenRudo(1);
  ASSERT_NE(handle, INVALID_HANDLE_VALUE);
  // The holder keeps the lock past CloseRudo's tries and then still works on the port.
  std::promise<void> holding;
  std::promise<void> closeReturned;
  int32_t holderResult = ResultBusy;
  std::thread holder([&] {
    if (!AcquireSessionLock()) {
      holding.set_value();
      return;
    }
    holding.set_value();
    closeReturned.get_future().wait_for(std::chrono::seconds(30));
    holderResult = SetDout(handle, 0x5A);
    ReleaseSessionLock();
  });
  ASSERT_EQ(holding.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  HostResetCalls();
  CloseRudo(handle);
  EXPECT_EQ(HostCallCount(HostCall::TryEnterCriticalSection), 100u);
  EXPECT_EQ(HostCallCount(HostCall::CloseHandle), 0u);  // not while the holder may use it
  EXPECT_EQ(HostOpenObjects(HostObject::Port), 1u);
  closeReturned.set_value();
  holder.join();
  EXPECT_EQ(holderResult, ResultOk);  // the holder's transaction was not cut off
  EXPECT_EQ(board->WithFirmware([](boardsim::Firmware& f) { return f.outputs; }), 0x5A);
  // Its release carried the close out: the port, then the buffers.
  EXPECT_EQ(HostOpenObjects(HostObject::Port), 0u);
  EXPECT_FALSE(SessionBuffersAllocated());
  EXPECT_TRUE(LockIsFree());
  // The old handle fails without touching the port, before and after a second opener.
  HostResetCalls();
  EXPECT_EQ(SetDout(handle, 0x11), ResultCommError);
  HANDLE again = OpenRudo(1);
  ASSERT_NE(again, INVALID_HANDLE_VALUE);
  EXPECT_EQ(SetDout(handle, 0x22), ResultCommError);
  EXPECT_EQ(HostCallCount(HostCall::WriteFile), 0u);
  EXPECT_EQ(SetDout(again, 0x33), ResultOk);
  EXPECT_EQ(board->WithFirmware([](boardsim::Firmware& f) { return f.outputs; }), 0x33);
  CloseRudo(again);
  EXPECT_EQ(HostOpenObjects(HostObject::Port), 0u);
}

// A close queued just after the holder's last run of waiting closes, whose tries all fail
// before the holder lets go, is carried out by the holder's look after letting go: nobody
// else may call into the library again.
TEST_F(OpenCloseTest, ACloseGivenUpJustBeforeTheHolderLetsGoIsCarriedOutByIt) {
  auto board = testsupport::StartBoard(1);
  static HANDLE handle = INVALID_HANDLE_VALUE;
  static bool closeReturned = false;
  handle = OpenRudo(1);
  ASSERT_NE(handle, INVALID_HANDLE_VALUE);
  BeforeSessionLetGoForTests = [] {
    BeforeSessionLetGoForTests = nullptr;  // once, for this hold only
    auto close = std::async(std::launch::async, [] { CloseRudo(handle); });
    closeReturned = close.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  };
  ASSERT_TRUE(AcquireSessionLock());
  ReleaseSessionLock();
  BeforeSessionLetGoForTests = nullptr;
  ASSERT_TRUE(closeReturned);  // CloseRudo gave up on the lock, having queued the close
  EXPECT_EQ(HostOpenObjects(HostObject::Port), 0u);
  EXPECT_FALSE(SessionBuffersAllocated());
  EXPECT_TRUE(LockIsFree());
  HANDLE again = OpenRudo(1);  // the port is free for the next opener
  EXPECT_NE(again, INVALID_HANDLE_VALUE);
  CloseRudo(again);
}

// One thread polls unit 2 back to back, as a watch loop does, while unit 1 is opened and
// closed again and again: every close is carried out, whether CloseRudo got the lock or the
// poller's release did it, so every open of unit 1 finds its port free.
TEST_F(OpenCloseTest, NoCloseIsLostWhileAnotherThreadPolls) {
  auto unit1 = testsupport::StartBoard(1);
  auto unit2 = testsupport::StartBoard(2);
  HANDLE polled = OpenRudo(2);
  ASSERT_NE(polled, INVALID_HANDLE_VALUE);
  std::atomic<bool> stop{false};
  std::atomic<bool> run{false};
  std::atomic<bool> idle{true};
  std::atomic<int> polls{0};
  std::atomic<int> unexpected{0};
  std::thread poller([&] {
    while (!stop) {
      if (!run) {
        idle = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      idle = false;
      uint16_t inputs = 0;
      const int32_t result = GetDin(polled, &inputs);
      // Ok, or CommError once a close released the shared buffers until the next open.
      if (result != ResultOk && result != ResultCommError) ++unexpected;
      ++polls;
    }
  });
  auto pause = [&] {
    run = false;
    return WaitUntil([&] { return idle.load(); }, 30000);
  };
  for (int cycle = 0; cycle < 20; ++cycle) {
    HANDLE handle = OpenRudo(1);  // the poller is paused: the lock is free
    ASSERT_NE(handle, INVALID_HANDLE_VALUE) << "cycle " << cycle << ", error " << GetLastError();
    run = true;
    ASSERT_TRUE(WaitUntil([&] { return !idle.load(); }, 30000));
    CloseRudo(handle);
    // Two polls more: at least one whole hold of the lock began and ended after the close.
    const int seen = polls;
    ASSERT_TRUE(WaitUntil([&] { return polls >= seen + 2; }, 30000));
    ASSERT_TRUE(pause());
    EXPECT_EQ(HostOpenObjects(HostObject::Port), 1u) << "cycle " << cycle;
  }
  stop = true;
  poller.join();
  EXPECT_EQ(unexpected.load(), 0);
  CloseRudo(polled);
  EXPECT_EQ(HostOpenObjects(HostObject::Port), 0u);
  EXPECT_TRUE(LockIsFree());
}

TEST_F(OpenCloseTest, WaitingClosesAreBoundedAndEachHandleIsClosedOnce) {
  // Handles that pass the validity rule but are no open port: their close fails cleanly.
  auto notOpen = [](std::size_t i) { return reinterpret_cast<HANDLE>(0x7000000 + (i << 4)); };
  {
    LockHolder holder;
    HostResetCalls();
    std::vector<std::thread> closers;
    for (std::size_t i = 0; i <= PendingCloseCapacity; ++i) {
      closers.emplace_back([&notOpen, i] { CloseRudo(notOpen(i)); });
    }
    for (std::thread& closer : closers) closer.join();
    CloseRudo(notOpen(0));  // may be waiting already, or was the one left out; never twice
    EXPECT_EQ(HostCallCount(HostCall::CloseHandle), 0u);
  }
  // One more than there is room for was asked: that one is closed by nobody.
  EXPECT_EQ(HostCallCount(HostCall::CloseHandle), PendingCloseCapacity);
  EXPECT_TRUE(LockIsFree());
}

TEST_F(OpenCloseTest, ClosingEitherUnitReleasesTheSharedBuffers) {
  auto unit1 = testsupport::StartBoard(1);
  auto unit2 = testsupport::StartBoard(2);
  for (int closed : {1, 2}) {
    HANDLE handles[3] = {nullptr, OpenRudo(1), OpenRudo(2)};
    ASSERT_NE(handles[1], INVALID_HANDLE_VALUE);
    ASSERT_NE(handles[2], INVALID_HANDLE_VALUE);
    HANDLE other = handles[3 - closed];
    EXPECT_EQ(SetDout(other, 0x22), ResultOk);
    CloseRudo(handles[closed]);
    HostResetCalls();
    EXPECT_EQ(SetDout(other, 0x33), ResultCommError);
    EXPECT_EQ(HostCallCount(HostCall::ClearCommError), 0u);  // the port was not touched
    // A further open of the closed unit brings a fresh set for both.
    handles[closed] = OpenRudo(closed);
    ASSERT_NE(handles[closed], INVALID_HANDLE_VALUE);
    EXPECT_EQ(SetDout(other, 0x44), ResultOk);
    CloseRudo(handles[1]);
    CloseRudo(handles[2]);  // a second close when no set exists frees nothing
  }
  EXPECT_EQ(HostOpenObjects(HostObject::Port), 0u);
}

TEST_F(OpenCloseTest, ReopeningReplacesAndFreesTheOldSet) {
  auto unit1 = testsupport::StartBoard(1);
  auto unit2 = testsupport::StartBoard(2);
  const unsigned long blocks = HostOpenObjects(HostObject::HeapBlock);
  HANDLE a = OpenRudo(1);
  HANDLE b = OpenRudo(2);
  EXPECT_EQ(HostOpenObjects(HostObject::HeapBlock), blocks + SessionBufferBlocks);
  CloseRudo(a);
  CloseRudo(b);
  EXPECT_EQ(HostOpenObjects(HostObject::HeapBlock), blocks);
}

TEST_F(OpenCloseTest, AThousandOpenCloseCyclesLeaveNothingBehind) {
  auto board = testsupport::StartBoard(1);
  const unsigned long blocks = HostOpenObjects(HostObject::HeapBlock);
  const int descriptors = OpenDescriptors();
  for (int i = 0; i < 1000; ++i) {
    HANDLE handle = OpenRudo(1);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE) << i;
    CloseRudo(handle);
  }
  EXPECT_EQ(HostOpenObjects(HostObject::HeapBlock), blocks);
  EXPECT_EQ(HostOpenObjects(HostObject::Port), 0u);
  EXPECT_EQ(HostOpenObjects(HostObject::RegistryKey), 0u);
  EXPECT_EQ(HostOpenObjects(HostObject::DeviceInfoSet), 0u);
  EXPECT_EQ(OpenDescriptors(), descriptors);
  HANDLE handle = OpenRudo(1);
  EXPECT_EQ(SetDout(handle, 0x99), ResultOk);
  CloseRudo(handle);
}

}  // namespace
