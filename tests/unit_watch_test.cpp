// SPDX-License-Identifier: MIT
// The unit watcher of the tools against simulated boards: states, readings, commands, and
// coming back after an unplug.
#include "unit_watch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <thread>

#include "support/test_support.h"

namespace {

using unitwatch::CommandOutcome;
using unitwatch::UnitSnapshot;
using unitwatch::UnitState;
using unitwatch::UnitWatch;
using unitwatch::WatchOptions;

constexpr int Bound = 20000;  // ms: generous, for a loaded machine

// Reads until the unit is in state (or the bound passes); the last snapshot.
UnitSnapshot ReadUntil(UnitWatch& watch, UnitState state) {
  UnitSnapshot last;
  testsupport::WaitUntil(
      [&] {
        last = watch.Read();
        return last.state == state;
      },
      Bound);
  return last;
}

std::size_t CountLines(boardsim::PtyBoard& board, const std::string& line) {
  const auto lines = board.ReceivedLines();
  return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

TEST(UnitWatch, ReadsAPresentBoardAndItsVersionOncePerOpen) {
  auto board = testsupport::StartBoard(1);
  board->WithFirmware([](boardsim::Firmware& f) {
    f.inputs = 0x8001;
    f.outputs = 0xA5;
    f.counters[0].count = 7;
    f.counters[1].count = -3;
    return 0;
  });
  UnitWatch watch(1);
  EXPECT_EQ(watch.Last().state, UnitState::Unchecked);
  EXPECT_FALSE(watch.Last().hasValues);
  const UnitSnapshot first = watch.Read();
  EXPECT_EQ(first.state, UnitState::Present);
  EXPECT_EQ(first.readResult, ResultOk);
  ASSERT_TRUE(first.hasValues);
  EXPECT_EQ(first.din, 0x8001);
  EXPECT_EQ(first.dout, 0xA5);
  EXPECT_EQ(first.counts[0], 7);
  EXPECT_EQ(first.counts[1], -3);
  EXPECT_TRUE(first.hasVersion);
  EXPECT_EQ(first.version, "1.1.0");
  EXPECT_EQ(first.detail, "2026-12-18");
  EXPECT_FALSE(first.defaultSet.has_value());
  EXPECT_FALSE(first.counters[0].running.has_value());

  board->WithFirmware([](boardsim::Firmware& f) { return f.inputs = 0x0102; });
  const UnitSnapshot second = watch.Read();
  EXPECT_EQ(second.din, 0x0102);
  EXPECT_EQ(second.readings, first.readings + 1);
  EXPECT_EQ(CountLines(*board, "AT+FWVER?"), 1u);
  EXPECT_EQ(watch.Last().din, 0x0102);  // Last() tells without asking the board
}

TEST(UnitWatch, AbsentUnitIsNotFoundAndIsFoundOnceItAppears) {
  UnitWatch watch(2);
  const UnitSnapshot absent = watch.Read();
  EXPECT_EQ(absent.state, UnitState::NotFound);
  EXPECT_EQ(absent.openError, ENOENT);
  EXPECT_FALSE(absent.hasValues);
  auto board = testsupport::StartBoard(2);
  const UnitSnapshot found = ReadUntil(watch, UnitState::Present);
  EXPECT_EQ(found.state, UnitState::Present);
  EXPECT_EQ(found.openError, 0);
  EXPECT_TRUE(found.hasValues);
}

TEST(UnitWatch, BackoffSparesTheSearchWhileCommandsTryAtOnce) {
  WatchOptions slow;
  slow.firstBackoff = std::chrono::hours(1);
  slow.mostBackoff = std::chrono::hours(1);
  UnitWatch watch(2, slow);
  ASSERT_EQ(watch.Read().state, UnitState::NotFound);
  HostResetCalls();
  EXPECT_EQ(watch.Read().state, UnitState::NotFound);
  EXPECT_EQ(HostCallCount(HostCall::SetupDiGetClassDevsW), 0u);
  auto board = testsupport::StartBoard(2);
  EXPECT_EQ(watch.Read().state, UnitState::NotFound);  // still waiting out the pause
  const CommandOutcome set = watch.SetDout(0x11);
  EXPECT_TRUE(set.sent);
  EXPECT_EQ(set.result, ResultOk);
  EXPECT_EQ(board->WithFirmware([](boardsim::Firmware& f) { return f.outputs; }), 0x11);
  EXPECT_EQ(watch.Read().state, UnitState::Present);
}

TEST(UnitWatch, UnplugShowsNotFoundAndPlugBringsItBackWithSettingsForgotten) {
  auto board = testsupport::StartBoard(1);
  UnitWatch watch(1);
  ASSERT_EQ(watch.Read().state, UnitState::Present);
  ASSERT_EQ(watch.SetCounter(0, CounterStart).result, ResultOk);
  ASSERT_EQ(watch.SetDoutDefault(0x0F).result, ResultOk);
  ASSERT_TRUE(watch.Last().counters[0].running.value_or(false));

  board->Unplug();
  const UnitSnapshot gone = ReadUntil(watch, UnitState::NotFound);
  EXPECT_EQ(gone.state, UnitState::NotFound);
  EXPECT_FALSE(gone.hasValues);
  EXPECT_FALSE(gone.defaultSet.has_value());
  EXPECT_FALSE(gone.counters[0].running.has_value());
  const CommandOutcome refused = watch.SetDout(1);
  EXPECT_FALSE(refused.sent);
  EXPECT_EQ(refused.state, UnitState::NotFound);

  std::string error;
  ASSERT_TRUE(board->Plug(error)) << error;
  const UnitSnapshot back = ReadUntil(watch, UnitState::Present);
  EXPECT_EQ(back.state, UnitState::Present);
  EXPECT_TRUE(back.hasValues);
  EXPECT_TRUE(back.hasVersion);
  EXPECT_FALSE(back.counters[0].running.has_value());
}

TEST(UnitWatch, PortHeldElsewhereIsInUseUntilReleased) {
  auto board = testsupport::StartBoard(1);
  auto holder = std::make_unique<UnitWatch>(1);
  ASSERT_EQ(holder->Read().state, UnitState::Present);
  UnitWatch watch(1);
  const UnitSnapshot held = watch.Read();
  EXPECT_EQ(held.state, UnitState::InUse);
  EXPECT_NE(held.openError, 0);
  holder.reset();  // closes its port
  EXPECT_EQ(ReadUntil(watch, UnitState::Present).state, UnitState::Present);
}

TEST(UnitWatch, SilentBoardIsNotAnsweringAndRecovers) {
  auto board = testsupport::StartBoard(1);
  UnitWatch watch(1);
  ASSERT_EQ(watch.Read().state, UnitState::Present);
  boardsim::BoardBehaviour silent;
  silent.silent = true;
  board->SetBehaviour(silent);
  const UnitSnapshot quiet = watch.Read();
  EXPECT_EQ(quiet.state, UnitState::NotAnswering);
  EXPECT_EQ(quiet.readResult, ResultCommError);
  EXPECT_FALSE(quiet.hasValues);
  board->SetBehaviour(boardsim::BoardBehaviour{});
  EXPECT_EQ(ReadUntil(watch, UnitState::Present).state, UnitState::Present);
}

TEST(UnitWatch, BoardAnsweringWithErrorsStaysPresentWithoutValues) {
  auto board = testsupport::StartBoard(1);
  boardsim::BoardBehaviour refusing;
  refusing.status = "ERROR";
  board->SetBehaviour(refusing);
  UnitWatch watch(1);
  const UnitSnapshot refused = watch.Read();
  EXPECT_EQ(refused.state, UnitState::Present);
  EXPECT_EQ(refused.readResult, ResultBadReply);
  EXPECT_FALSE(refused.hasValues);
  EXPECT_FALSE(refused.hasVersion);
  const CommandOutcome set = watch.SetDoutDefault(3);
  EXPECT_TRUE(set.sent);
  EXPECT_EQ(set.result, ResultBadReply);
  EXPECT_FALSE(watch.Last().defaultSet.has_value());  // only what the board took is kept
}

TEST(UnitWatch, CommandsReachTheBoardAndWhatWasSetIsKept) {
  auto board = testsupport::StartBoard(1);
  UnitWatch watch(1);
  ASSERT_EQ(watch.Read().state, UnitState::Present);
  auto firmware = [&] { return board->WithFirmware([](boardsim::Firmware& f) { return f; }); };

  EXPECT_EQ(watch.SetDout(0x81).result, ResultOk);
  EXPECT_EQ(watch.SetDoutBit(3, true).result, ResultOk);
  EXPECT_EQ(firmware().outputs, 0x89);
  EXPECT_EQ(watch.SetDoutBit(7, false).result, ResultOk);
  EXPECT_EQ(firmware().outputs, 0x09);
  EXPECT_EQ(watch.Last().dout, 0x09);
  // Outputs 0-3 named: 0 and 3 off, 1 and 2 on; 4-7 as they were.
  board->WithFirmware([](boardsim::Firmware& f) { return f.outputs = 0xF9; });
  EXPECT_EQ(watch.SetDoutBits(0x0F, 0x06).result, ResultOk);
  EXPECT_EQ(firmware().outputs, 0xF6);
  EXPECT_EQ(watch.Last().dout, 0xF6);
  EXPECT_EQ(watch.SetDout(0x09).result, ResultOk);
  EXPECT_EQ(watch.SetDoutDefault(0x5A).result, ResultOk);
  EXPECT_EQ(firmware().outputDefault, 0x5A);
  EXPECT_EQ(watch.Last().defaultSet, std::optional<uint8_t>(0x5A));

  struct {
    int32_t action;
    std::optional<bool> running;
    std::optional<int32_t> edge;
    std::optional<bool> debounce;
  } steps[] = {
      {CounterStart, true, {}, {}},
      {CounterEdgeBoth, true, CounterEdgeBoth, {}},
      {CounterDebounceEnable, true, CounterEdgeBoth, true},
      {CounterStop, false, CounterEdgeBoth, true},
      {CounterReset, false, CounterEdgeBoth, true},
      {CounterEdgeFalling, false, CounterEdgeFalling, true},
      {CounterDebounceDisable, false, CounterEdgeFalling, false},
      {CounterRestart, true, CounterEdgeFalling, false},
      {CounterEdgeRising, true, CounterEdgeRising, false},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.action);
    EXPECT_EQ(watch.SetCounter(1, step.action).result, ResultOk);
    const auto settings = watch.Last().counters[1];
    EXPECT_EQ(settings.running, step.running);
    EXPECT_EQ(settings.edge, step.edge);
    EXPECT_EQ(settings.debounce, step.debounce);
    const boardsim::CounterState actual = firmware().counters[1];
    EXPECT_EQ(actual.running, *step.running);
    EXPECT_EQ(actual.debounce, step.debounce.value_or(false));
  }
  EXPECT_FALSE(watch.Last().counters[0].running.has_value());  // the other counter untouched

  EXPECT_EQ(watch.UpdateFw().result, ResultOk);
  EXPECT_TRUE(firmware().upgradeRequested);
}

TEST(UnitWatch, ArgumentsOutOfRangeSendNothing) {
  auto board = testsupport::StartBoard(1);
  UnitWatch watch(1);
  ASSERT_EQ(watch.Read().state, UnitState::Present);
  const std::size_t before = board->ReceivedLines().size();
  const CommandOutcome outcomes[] = {watch.SetDoutBit(8, true),
                                     watch.SetDoutBit(-1, false),
                                     watch.SetCounter(2, CounterStart),
                                     watch.SetCounter(-1, CounterStart),
                                     watch.SetCounter(0, 9),
                                     watch.SetCounter(0, -1)};
  for (const CommandOutcome& outcome : outcomes) {
    EXPECT_FALSE(outcome.sent);
    EXPECT_EQ(outcome.result, ResultInvalidArgument);
    EXPECT_EQ(outcome.state, UnitState::Present);
  }
  EXPECT_EQ(board->ReceivedLines().size(), before);
}

// The library's buffers belong to the process: closing one unit's port must not make the
// other unit look lost.
TEST(UnitWatch, OneUnitUnpluggedLeavesTheOtherPresent) {
  auto one = testsupport::StartBoard(1);
  auto two = testsupport::StartBoard(2);
  UnitWatch first(1);
  UnitWatch second(2);
  ASSERT_EQ(first.Read().state, UnitState::Present);
  ASSERT_EQ(second.Read().state, UnitState::Present);
  ASSERT_EQ(second.SetCounter(0, CounterStop).result, ResultOk);
  one->Unplug();
  ASSERT_EQ(ReadUntil(first, UnitState::NotFound).state, UnitState::NotFound);
  const UnitSnapshot other = second.Read();
  EXPECT_EQ(other.state, UnitState::Present);
  EXPECT_EQ(other.readResult, ResultOk);
  EXPECT_EQ(other.counters[0].running, std::optional<bool>(false));
  EXPECT_EQ(second.SetDout(0x42).result, ResultOk);
}

// A unit that does not answer holds the library's lock for a long while at each call; readings
// of the other unit on another thread wait for it instead of being refused as busy.
TEST(UnitWatch, ReadingsOfOneUnitAreNotRefusedWhileTheOtherIsSilent) {
  auto one = testsupport::StartBoard(1);
  auto two = testsupport::StartBoard(2);
  boardsim::BoardBehaviour silent;
  silent.silent = true;
  one->SetBehaviour(silent);
  WatchOptions eager;
  eager.firstBackoff = std::chrono::milliseconds(0);
  eager.mostBackoff = std::chrono::milliseconds(0);
  UnitWatch quiet(1, eager);
  UnitWatch present(2);
  std::atomic<bool> done{false};
  std::thread other([&] {
    while (!done) quiet.Read();
  });
  ASSERT_TRUE(testsupport::WaitUntil([&] { return one->ReceivedLines().size() >= 1; }, Bound));
  int refused = 0;
  for (int i = 0; i < 4; ++i) {
    const UnitSnapshot snapshot = present.Read();
    if (snapshot.state != UnitState::Present || snapshot.readResult != ResultOk) ++refused;
  }
  done = true;
  other.join();
  EXPECT_EQ(refused, 0);
  EXPECT_EQ(quiet.Last().state, UnitState::NotAnswering);
}

}  // namespace
