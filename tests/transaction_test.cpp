// SPDX-License-Identifier: MIT
// The command transaction over a real pseudo-terminal, against the simulated board.
#include "link/transaction.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "link/port_open.h"
#include "support/test_support.h"

namespace {

using boardsim::BoardBehaviour;
using testsupport::WaitUntil;

struct Reply {
  int32_t result;
  std::string echo, status, data;
};

class TransactionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    board_ = testsupport::StartBoard(1);
    handle_ = OpenRudo(1);
    ASSERT_NE(handle_, INVALID_HANDLE_VALUE);
    HostResetCalls();
  }
  void TearDown() override { CloseRudo(handle_); }

  Reply Transact(const wchar_t* word, const wchar_t* parameter, int expectData) {
    EXPECT_TRUE(AcquireSessionLock());
    Reply reply{SendCommand(handle_, word, parameter, expectData), "", "", ""};
    if (SessionBuffersAllocated()) {
      reply.echo = SessionBuffers.ReplyLines[EchoLine];
      reply.status = SessionBuffers.ReplyLines[StatusLine];
      reply.data = SessionBuffers.ReplyLines[DataLine];
    }
    ReleaseSessionLock();
    return reply;
  }

  // The next piece of a split reply goes out only once the host has read all before it.
  std::function<bool()> AfterHostRead() {
    auto readsSeen = std::make_shared<unsigned long>(HostCallCount(HostCall::ReadFile));
    auto* board = board_.get();
    return [board, readsSeen] {
      const unsigned long reads = HostCallCount(HostCall::ReadFile);
      if (reads <= *readsSeen || board->WaitingForHost() != 0) return false;
      *readsSeen = reads;
      return true;
    };
  }

  std::unique_ptr<boardsim::PtyBoard> board_;
  HANDLE handle_ = INVALID_HANDLE_VALUE;
};

TEST_F(TransactionTest, SettingAnsweredByEchoAndOk) {
  const Reply reply = Transact(L"+SETDOPORT=", L"A5", 0);
  EXPECT_EQ(reply.result, ResultOk);
  EXPECT_EQ(reply.echo, "AT+SETDOPORT=A5");
  EXPECT_EQ(reply.status, "OK");
  EXPECT_EQ(reply.data, "");
  EXPECT_EQ(board_->ReceivedLines(), std::vector<std::string>{"AT+SETDOPORT=A5"});
  EXPECT_EQ(board_->WithFirmware([](boardsim::Firmware& f) { return f.outputs; }), 0xA5);
}

TEST_F(TransactionTest, QueryWithStatusAndDataInOneRead) {
  board_->WithFirmware([](boardsim::Firmware& f) { return f.inputs = 0x3412; });
  const Reply reply = Transact(L"+GETIOPORT", L"=DIP0,DIP1", 1);
  EXPECT_EQ(reply.result, ResultOk);
  EXPECT_EQ(reply.status, "OK");
  EXPECT_EQ(reply.data, "DIP0=0x12,DIP1=0x34");
}

TEST_F(TransactionTest, ReplyInPiecesIsAssembledWhole) {
  // Cut after the status line, and cut through the middle of every line.
  const std::vector<std::vector<std::size_t>> splits = {{23}, {3, 10, 18, 20, 27}};
  for (const auto& cuts : splits) {
    BoardBehaviour behaviour;
    behaviour.splitAt = cuts;
    behaviour.nextPieceReady = AfterHostRead();
    board_->SetBehaviour(behaviour);
    const unsigned long readsBefore = HostCallCount(HostCall::ReadFile);
    const Reply reply = Transact(L"+GETIOPORT", L"=DOP0", 1);
    EXPECT_EQ(reply.result, ResultOk);
    EXPECT_EQ(reply.echo, "AT+GETIOPORT=DOP0");
    EXPECT_EQ(reply.data, "DOP0=0x00");
    EXPECT_GE(HostCallCount(HostCall::ReadFile) - readsBefore, cuts.size() + 1);
  }
}

TEST_F(TransactionTest, StatusOtherThanOkEndsAtOnceWithoutWaitingForData) {
  for (const char* status : {"ok", "OK ", " OK", "ERROR", "O", "OKAY"}) {
    BoardBehaviour behaviour;
    // Only echo and status: a transaction that waited for a data line would time out.
    behaviour.rewrite = [status](const std::string& line, const std::string&) {
      return line + "\r\n" + status + "\r\n";
    };
    board_->SetBehaviour(behaviour);
    const Reply reply = Transact(L"+GETCNT", L"=CNT0", 1);
    EXPECT_EQ(reply.result, ResultBadReply) << status;
    EXPECT_EQ(reply.status, status);
    EXPECT_EQ(reply.data, "");
  }
}

TEST_F(TransactionTest, EveryLineEndStyleEndsLinesAlike) {
  for (const char* lineEnd : {"\r", "\n", "\r\n", "\n\r", "\r\n\r\n", "\n\n\r\r\n"}) {
    BoardBehaviour behaviour;
    behaviour.lineEnd = lineEnd;
    board_->SetBehaviour(behaviour);
    const Reply reply = Transact(L"+GETIOPORT", L"=DOP0", 1);
    EXPECT_EQ(reply.result, ResultOk);
    EXPECT_EQ(reply.echo, "AT+GETIOPORT=DOP0");
    EXPECT_EQ(reply.status, "OK");
    EXPECT_EQ(reply.data, "DOP0=0x00");
  }
}

TEST_F(TransactionTest, MoreThan64BytesWaitingAreReadOverSeveralPolls) {
  BoardBehaviour behaviour;
  // The data line starts past byte 64 of one write.
  behaviour.rewrite = [](const std::string& line, const std::string&) {
    return line + std::string(50, '\n') + "OK\r\nDOP0=0x7E\r\n";
  };
  board_->SetBehaviour(behaviour);
  const unsigned long readsBefore = HostCallCount(HostCall::ReadFile);
  const Reply reply = Transact(L"+GETIOPORT", L"=DOP0", 1);
  EXPECT_EQ(reply.result, ResultOk);
  EXPECT_EQ(reply.data, "DOP0=0x7E");
  EXPECT_GE(HostCallCount(HostCall::ReadFile) - readsBefore, 2u);
}

TEST_F(TransactionTest, StaleBytesAreDrainedBeforeTheWrite) {
  // A late answer that would otherwise be taken for this command's echo and status.
  ASSERT_TRUE(board_->Send("LATE\r\nERROR\r\n"));
  ASSERT_TRUE(WaitUntil([&] { return board_->WaitingForHost() == 13; }));
  const Reply reply = Transact(L"+SETDOPORT=", L"01", 0);
  EXPECT_EQ(reply.result, ResultOk);
  EXPECT_EQ(reply.echo, "AT+SETDOPORT=01");
}

TEST_F(TransactionTest, BytesAfterTheCompletingLineAreIgnoredThenDrained) {
  BoardBehaviour behaviour;
  // More than one read holds: what the completing read leaves stays queued.
  behaviour.rewrite = [](const std::string&, const std::string& wire) {
    std::string after;
    for (int i = 0; i < 10; ++i) after += "LATE\r\nERROR\r\n";
    return wire + after;
  };
  board_->SetBehaviour(behaviour);
  EXPECT_EQ(Transact(L"+SETDOPORT=", L"02", 0).result, ResultOk);
  ASSERT_TRUE(WaitUntil([&] { return board_->WaitingForHost() > 0; }));
  board_->SetBehaviour(BoardBehaviour{});
  const Reply reply = Transact(L"+SETDOPORT=", L"03", 0);
  EXPECT_EQ(reply.result, ResultOk);
  EXPECT_EQ(reply.echo, "AT+SETDOPORT=03");
}

TEST_F(TransactionTest, ZeroByteEndsTheProcessingOfItsRead) {
  BoardBehaviour behaviour;
  behaviour.rewrite = [](const std::string& line, const std::string&) {
    return line + "\r\n" + std::string("\0ERROR\r\n", 8) + "OK\r\n";
  };
  behaviour.splitAt = {std::string("AT+SETDOPORT=04\r\n").size() + 8};
  behaviour.nextPieceReady = AfterHostRead();
  board_->SetBehaviour(behaviour);
  const Reply reply = Transact(L"+SETDOPORT=", L"04", 0);
  EXPECT_EQ(reply.result, ResultOk);
  EXPECT_EQ(reply.status, "OK");
}

TEST_F(TransactionTest, EmptyParameterSendsTheCommandWordAlone) {
  EXPECT_EQ(Transact(L"+FWVER?", L"", 1).result, ResultOk);
  EXPECT_EQ(board_->ReceivedLines(), std::vector<std::string>{"AT+FWVER?"});
}

TEST_F(TransactionTest, SixtyCharactersAreSentSixtyOneRefused) {
  const std::wstring word = L"+X";
  const Reply sent = Transact(word.c_str(), std::wstring(58, L'P').c_str(), 0);
  EXPECT_EQ(sent.result, ResultBadReply);  // sent whole; the board does not know it
  ASSERT_EQ(board_->ReceivedLines().size(), 1u);
  EXPECT_EQ(board_->ReceivedLines()[0], "AT+X" + std::string(58, 'P'));

  const unsigned long writesBefore = HostCallCount(HostCall::WriteFile);
  EXPECT_EQ(Transact(word.c_str(), std::wstring(59, L'P').c_str(), 0).result, ResultCommError);
  EXPECT_EQ(HostCallCount(HostCall::WriteFile), writesBefore);
}

TEST_F(TransactionTest, UnconvertibleCommandIsNotSent) {
  EXPECT_EQ(Transact(L"+\u00E9", L"", 0).result, ResultCommError);
  EXPECT_EQ(HostCallCount(HostCall::WriteFile), 0u);
}

TEST_F(TransactionTest, RefusedTransactionsLeaveReplyLinesEmptyAndPortUntouched) {
  EXPECT_EQ(Transact(L"+SETDOPORT=", L"05", 0).result, ResultOk);
  struct {
    HANDLE handle;
    const wchar_t* word;
    const wchar_t* parameter;
  } cases[] = {{nullptr, L"+FWVER?", L""},
               {INVALID_HANDLE_VALUE, L"+FWVER?", L""},
               {handle_, nullptr, L""},
               {handle_, L"+FWVER?", nullptr}};
  for (const auto& c : cases) {
    HostResetCalls();
    ASSERT_TRUE(AcquireSessionLock());
    EXPECT_EQ(SendCommand(c.handle, c.word, c.parameter, 1), ResultCommError);
    for (std::size_t i = 0; i < ReplyLineCount; ++i) EXPECT_STREQ(SessionBuffers.ReplyLines[i], "");
    ReleaseSessionLock();
    for (HostCall call : {HostCall::ClearCommError, HostCall::ReadFile, HostCall::WriteFile}) {
      EXPECT_EQ(HostCallCount(call), 0u) << HostCallName(call);
    }
  }
}

TEST_F(TransactionTest, NoSessionBuffersEndsWithoutTouchingThePort) {
  ASSERT_TRUE(AcquireSessionLock());
  ReleaseSessionBuffers();
  EXPECT_EQ(SendCommand(handle_, L"+FWVER?", L"", 1), ResultCommError);
  ReleaseSessionLock();
  for (HostCall call : {HostCall::ClearCommError, HostCall::ReadFile, HostCall::WriteFile}) {
    EXPECT_EQ(HostCallCount(call), 0u) << HostCallName(call);
  }
  EXPECT_TRUE(board_->ReceivedLines().empty());
}

TEST_F(TransactionTest, SilentBoardEndsWithCommErrorAfterAllPolls) {
  BoardBehaviour behaviour;
  behaviour.silent = true;
  board_->SetBehaviour(behaviour);
  EXPECT_EQ(Transact(L"+SETDOPORT=", L"06", 0).result, ResultCommError);
  EXPECT_EQ(HostCallCount(HostCall::Sleep), static_cast<unsigned long>(ReplyPollLimit));
  EXPECT_EQ(HostCallCount(HostCall::WriteFile), 1u);
}

TEST_F(TransactionTest, PartialReplyAtTheLastPollIsCommError) {
  BoardBehaviour behaviour;
  behaviour.rewrite = [](const std::string& line, const std::string&) {
    return line + "\r\nOK\r\n";
  };
  board_->SetBehaviour(behaviour);
  // A query answered without its data line: never complete.
  EXPECT_EQ(Transact(L"+GETIOPORT", L"=DOP0", 1).result, ResultCommError);
}

TEST_F(TransactionTest, FloodingBoardIsBoundedAndCommError) {
  BoardBehaviour behaviour;
  behaviour.flood = true;
  board_->SetBehaviour(behaviour);
  ASSERT_TRUE(board_->Send("x"));  // the flood starts at once, before any command
  ASSERT_TRUE(WaitUntil([&] { return board_->WaitingForHost() > 0; }));
  EXPECT_EQ(Transact(L"+SETDOPORT=", L"07", 0).result, ResultCommError);
  EXPECT_LE(HostCallCount(HostCall::ReadFile),
            static_cast<unsigned long>(DrainReadLimit + ReplyPollLimit));
  EXPECT_LE(HostCallCount(HostCall::Sleep), static_cast<unsigned long>(ReplyPollLimit));
  board_->SetBehaviour(BoardBehaviour{});
}

TEST_F(TransactionTest, QueueQueryFailingEndsWithCommError) {
  // 1: the drain's first query (nothing written); 2: the first poll (command written).
  for (unsigned long nth : {1ul, 2ul}) {
    HostResetCalls();
    HostFailCallAt(HostCall::ClearCommError, nth);
    EXPECT_EQ(Transact(L"+SETDOPORT=", L"08", 0).result, ResultCommError);
    EXPECT_EQ(HostCallCount(HostCall::WriteFile), nth == 1 ? 0u : 1u);
  }
}

// A write that fails, or that reports success short of the line (a Windows port's write
// time-out), gets no reply worth waiting for.
TEST_F(TransactionTest, FailedOrShortWriteEndsAtOnceWithCommError) {
  for (bool fails : {true, false}) {
    HostResetCalls();
    if (fails) {
      HostFailCallAt(HostCall::WriteFile, 1);
    } else {
      HostLimitWrites(0);
    }
    const int32_t result = Transact(L"+SETDOPORT=", L"09", 0).result;
    HostLimitWrites(HostWriteLimitNone);
    EXPECT_EQ(result, ResultCommError) << fails;
    EXPECT_EQ(HostCallCount(HostCall::WriteFile), 1u) << fails;
    EXPECT_EQ(HostCallCount(HostCall::Sleep), 0u) << fails;  // no polls for a line not sent
    EXPECT_EQ(HostCallCount(HostCall::ReadFile), 0u) << fails;
    EXPECT_TRUE(board_->ReceivedLines().empty()) << fails;
  }
  EXPECT_EQ(Transact(L"+SETDOPORT=", L"0A", 0).result, ResultOk);
}

// A board that stops taking data (XON/XOFF turned on for the library's side, XOFF sent) costs
// one write time-out under the lock: the export fails at once after it, and a thread waiting
// on the lock meanwhile gets it as soon as the export returns.
TEST_F(TransactionTest, BoardThatStopsTakingDataCostsOneWriteTimeOut) {
  BoardBehaviour hold;
  hold.holdHostWrites = true;
  board_->SetBehaviour(hold);
  ASSERT_TRUE(board_->WaitHostWritesHeld(true, 30000));
  HostResetCalls();
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  std::atomic<bool> returned{false};
  auto call = std::async(std::launch::async, [&] {
    const int32_t result = SetDout(handle_, 0x5A);
    returned = true;
    return result;
  });
  // Once the export is in its write it holds the lock; a waiter tries for it meanwhile.
  ASSERT_TRUE(WaitUntil([] { return HostCallCount(HostCall::WriteFile) >= 1; }, 30000));
  std::atomic<int> refused{0};
  std::atomic<bool> lateStart{false};  // a loaded machine started the waiter after the export
  auto waiter = std::async(std::launch::async, [&] {
    lateStart = returned.load();
    const auto giveUp = Clock::now() + std::chrono::seconds(30);
    SessionLockWaiter place;  // one caller's tries, its place in line kept between them
    while (Clock::now() < giveUp) {
      if (TryEnterSessionLock(place)) {
        ReleaseSessionLock();
        return true;
      }
      ++refused;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  });
  ASSERT_EQ(call.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  const auto took = Clock::now() - start;
  EXPECT_EQ(call.get(), ResultCommError);
  EXPECT_TRUE(waiter.get());
  EXPECT_TRUE(refused.load() > 0 || lateStart);  // it waited while the export held the lock
  EXPECT_EQ(HostCallCount(HostCall::WriteFile), 1u);
  EXPECT_EQ(HostCallCount(HostCall::Sleep), 0u);  // no reply polls after the failed write
  EXPECT_GE(took, std::chrono::milliseconds(WriteTotalTimeoutMs));  // the write waited its due
  EXPECT_LT(took, std::chrono::seconds(5));  // hang guard: far below the stall bound
  EXPECT_TRUE(board_->ReceivedLines().empty());

  // Once the board takes data again the same handle works.
  board_->SetBehaviour(BoardBehaviour{});
  ASSERT_TRUE(board_->WaitHostWritesHeld(false, 30000));
  EXPECT_EQ(SetDout(handle_, 0x5B), ResultOk);
  EXPECT_EQ(board_->WithFirmware([](boardsim::Firmware& f) { return f.outputs; }), 0x5B);
}

TEST(InQueueCount, InvalidHandleValueIsZeroWithoutAQueryAndForgedIsMinusOne) {
  HostResetCalls();
  EXPECT_EQ(GetInQueueCount(INVALID_HANDLE_VALUE), 0);
  EXPECT_EQ(HostCallCount(HostCall::ClearCommError), 0u);
  EXPECT_EQ(GetInQueueCount(reinterpret_cast<HANDLE>(0x12340)), -1);
}

}  // namespace
