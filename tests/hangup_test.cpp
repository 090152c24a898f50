// SPDX-License-Identifier: MIT
// A board that hangs up in the middle of a transaction, and comes back.
#include <gtest/gtest.h>

#include <future>

#include "support/test_support.h"

namespace {

TEST(HangUp, MidTransactionEndsWithCommErrorAndTheUnitComesBack) {
  auto board = testsupport::StartBoard(1);
  HANDLE handle = OpenRudo(1);
  ASSERT_NE(handle, INVALID_HANDLE_VALUE);
  boardsim::BoardBehaviour late;
  late.replyDelayMs = 3000;  // the transaction is still polling when the line drops
  board->SetBehaviour(late);
  uint16_t inputs = 0x5A5A;
  auto pending = std::async(std::launch::async, [&] { return GetDin(handle, &inputs); });
  ASSERT_TRUE(board->WaitForReceived(1, 10000));
  board->Unplug();
  EXPECT_EQ(pending.get(), ResultCommError);
  EXPECT_EQ(inputs, 0x5A5A);
  EXPECT_EQ(SetDout(handle, 1), ResultCommError);  // the line stays dead for this handle
  CloseRudo(handle);
  EXPECT_EQ(HostOpenObjects(HostObject::Port), 0u);
  EXPECT_TRUE(testsupport::LockIsFree());

  board->SetBehaviour(boardsim::BoardBehaviour{});
  std::string error;
  ASSERT_TRUE(board->Plug(error)) << error;
  handle = OpenRudo(1);
  ASSERT_NE(handle, INVALID_HANDLE_VALUE);
  board->WithFirmware([](boardsim::Firmware& f) { return f.inputs = 0x0102; });
  uint8_t outputs = 0xFF;
  int32_t count = -1;
  wchar_t version[TOLVAR_VERSION_CAPACITY];
  wchar_t detail[TOLVAR_VERSION_CAPACITY];
  EXPECT_EQ(SetDout(handle, 0x3C), ResultOk);
  EXPECT_EQ(GetDout(handle, &outputs), ResultOk);
  EXPECT_EQ(outputs, 0x3C);
  EXPECT_EQ(SetDoutDefault(handle, 0x01), ResultOk);
  EXPECT_EQ(GetDin(handle, &inputs), ResultOk);
  EXPECT_EQ(inputs, 0x0102);
  EXPECT_EQ(SetCounter(handle, 0, CounterStart), ResultOk);
  EXPECT_EQ(GetCounter(handle, 0, &count), ResultOk);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(GetFwVersion(handle, version, detail), ResultOk);
  EXPECT_EQ(UpdateFw(handle), ResultOk);
  CloseRudo(handle);
}

// A hung-up line makes the queue query fail, and that ends the call at once. Taken for an
// empty queue instead, it would poll on for the whole reply limit: counted, not timed, so a
// slow machine cannot make this pass or fail.
TEST(HangUp, TheFailedQueueQueryEndsTheCallWithoutPollingOn) {
  constexpr unsigned long ReplyPolls = 500;
  constexpr unsigned long FarFewer = ReplyPolls / 2;
  auto board = testsupport::StartBoard(1);
  HANDLE handle = OpenRudo(1);
  ASSERT_NE(handle, INVALID_HANDLE_VALUE);
  boardsim::BoardBehaviour late;
  late.replyDelayMs = 60000;  // no answer comes while the call polls
  board->SetBehaviour(late);
  uint16_t inputs = 0;
  auto pending = std::async(std::launch::async, [&] { return GetDin(handle, &inputs); });
  ASSERT_TRUE(board->WaitForReceived(1, 10000));
  HostResetCalls();  // the call is polling now
  board->Unplug();
  EXPECT_EQ(pending.get(), ResultCommError);
  const unsigned long pollingCall = HostCallCount(HostCall::Sleep);
  EXPECT_LT(pollingCall, FarFewer) << "polls after the hang-up";
  HostResetCalls();
  EXPECT_EQ(SetDout(handle, 1), ResultCommError);  // a call begun on the dead line
  EXPECT_LT(HostCallCount(HostCall::Sleep), FarFewer);
  EXPECT_GE(HostCallCount(HostCall::ClearCommError), 1u);
  CloseRudo(handle);
}

}  // namespace
