// SPDX-License-Identifier: MIT
// The host layer's Sleep as the library waits in it: at least the time asked, even when
// signals interrupt it; at the finest timer slack while it sleeps; and the calling thread's
// own slack back as it was once it returns, through every export's waits.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "support/every_export.h"
#include "support/test_support.h"

namespace {

using Clock = std::chrono::steady_clock;
using testsupport::EveryExport;
using testsupport::ExportCall;
using testsupport::WaitUntil;

// The calling thread's slack in full: prctl() returns an int, too small for some values.
unsigned long ThreadSlack() {
  return static_cast<unsigned long>(syscall(SYS_prctl, PR_GET_TIMERSLACK, 0, 0, 0, 0));
}

// Callers' slacks the library must hand back untouched: the finest, odd ones, the usual
// default, and one beyond what an int holds.
constexpr unsigned long CallersSlacks[] = {1, 12345, 50000, 3000001, 5000000000ul};

// Sets the calling thread's slack for the length of a test, and the one before back after.
class ThreadSlackSet {
 public:
  explicit ThreadSlackSet(unsigned long slack) : before_(ThreadSlack()) {
    EXPECT_EQ(prctl(PR_SET_TIMERSLACK, slack, 0, 0, 0), 0);
    EXPECT_EQ(ThreadSlack(), slack);
  }
  ~ThreadSlackSet() { prctl(PR_SET_TIMERSLACK, before_, 0, 0, 0); }

 private:
  unsigned long before_;
};

TEST(HostSleep, LastsAtLeastTheTimeAskedWhateverTheCallersSlack) {
  for (const unsigned long slack : CallersSlacks) {
    if (slack > 1000000000ul) continue;  // the last test's
    ThreadSlackSet set(slack);
    for (const DWORD milliseconds : {1u, 2u, 7u, 30u}) {
      const auto start = Clock::now();
      Sleep(milliseconds);
      EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(milliseconds))
          << milliseconds << " ms with a slack of " << slack << " ns";
      EXPECT_EQ(ThreadSlack(), slack) << milliseconds << " ms";
    }
  }
}

std::atomic<int> signalsTaken{0};
void TakeSignal(int) { ++signalsTaken; }

TEST(HostSleep, SignalsThatInterruptItDoNotShortenIt) {
  struct sigaction action {};
  action.sa_handler = TakeSignal;  // no SA_RESTART: each signal ends the sleep's system call
  struct sigaction before {};
  ASSERT_EQ(sigaction(SIGUSR1, &action, &before), 0);
  const pthread_t sleeper = pthread_self();
  std::atomic<bool> done{false};
  signalsTaken = 0;
  std::thread interrupter([&] {
    while (!done) {
      pthread_kill(sleeper, SIGUSR1);
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  });
  const auto start = Clock::now();
  Sleep(50);
  const auto took = Clock::now() - start;
  done = true;
  interrupter.join();
  sigaction(SIGUSR1, &before, nullptr);
  EXPECT_GE(took, std::chrono::milliseconds(50));
  EXPECT_GT(signalsTaken.load(), 0);
}

TEST(HostSleep, LeavesTheLastErrorAsTheCallerSetIt) {
  SetLastError(ERROR_ACCESS_DENIED);
  const int callersErrno = errno;
  Sleep(1);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(errno, callersErrno);
}

// What another thread's slack is now, read from /proc; empty when it cannot be read there (an
// ordinary user may not read another thread's slack).
std::string SlackOfThread(pid_t thread) {
  std::ifstream file("/proc/" + std::to_string(thread) + "/timerslack_ns");
  std::string value;
  if (!(file >> value)) value.clear();
  return value;
}

// The slack is the finest while the library waits, and the caller's own again after: seen from
// another thread while a caller's OpenRudo spends its hundred attempts on an absent unit.
TEST(HostSleep, RunsAtTheFinestSlackWhileTheLibraryWaits) {
  testsupport::AnnounceDirectory();  // no board at all
  std::promise<pid_t> started;
  std::atomic<bool> go{false};
  std::atomic<bool> finished{false};
  std::thread caller([&] {
    prctl(PR_SET_TIMERSLACK, 777777ul, 0, 0, 0);
    started.set_value(gettid());
    while (!go) std::this_thread::yield();
    for (int call = 0; call < 300 && !finished; ++call) {
      EXPECT_EQ(OpenRudo(2), INVALID_HANDLE_VALUE);
    }
    finished = true;
  });
  const pid_t thread = started.get_future().get();
  if (SlackOfThread(thread).empty()) {
    go = true;
    finished = true;
    caller.join();
    GTEST_SKIP() << "another thread's timer slack cannot be read here";
  }
  EXPECT_EQ(SlackOfThread(thread), "777777");
  go = true;
  EXPECT_TRUE(WaitUntil([&] { return SlackOfThread(thread) == "1"; }, 20000));
  finished = true;
  caller.join();
}

// Every export, on every path that waits: the lock held elsewhere, an absent unit, a board
// that answers and one that stays silent. The caller's thread keeps the slack it set.
TEST(HostSleep, EveryExportLeavesTheCallersSlackAsItWas) {
  auto board = testsupport::StartBoard(1);
  for (const unsigned long slack : CallersSlacks) {
    if (slack > 1000000000ul) continue;  // the next test's
    ThreadSlackSet set(slack);
    HANDLE handle = OpenRudo(1);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    EXPECT_EQ(ThreadSlack(), slack) << "OpenRudo";
    for (const ExportCall& e : EveryExport()) {
      EXPECT_EQ(e.run(handle), ResultOk) << e.name;
      EXPECT_EQ(ThreadSlack(), slack) << e.name;
    }
    boardsim::BoardBehaviour silent;
    silent.silent = true;
    board->SetBehaviour(silent);
    uint16_t inputs = 0;
    EXPECT_EQ(GetDin(handle, &inputs), ResultCommError);  // 500 polls
    EXPECT_EQ(ThreadSlack(), slack) << "GetDin of a silent board";
    board->SetBehaviour(boardsim::BoardBehaviour{});
    {
      testsupport::LockHolder holder;
      EXPECT_EQ(SetDout(handle, 1), ResultBusy);  // 100 tries
      EXPECT_EQ(ThreadSlack(), slack) << "SetDout while the lock is held";
      CloseRudo(handle);  // 100 tries, and queued for the holder
      EXPECT_EQ(ThreadSlack(), slack) << "CloseRudo while the lock is held";
    }
    EXPECT_EQ(OpenRudo(2), INVALID_HANDLE_VALUE);  // 100 attempts
    EXPECT_EQ(ThreadSlack(), slack) << "OpenRudo of an absent unit";
  }
}

// A slack of seconds, beyond what an int holds, comes back whole. One wait only: were the
// slack left as it is, each wait could last as long as the slack.
TEST(HostSleep, ASlackBeyondAnIntComesBackWhole) {
  const unsigned long slack = CallersSlacks[sizeof CallersSlacks / sizeof CallersSlacks[0] - 1];
  ThreadSlackSet set(slack);
  Sleep(1);
  EXPECT_EQ(ThreadSlack(), slack);
}

}  // namespace
