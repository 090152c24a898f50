// SPDX-License-Identifier: MIT
// A unit owner's poller against a simulated board: how often it reads for whom.
#include "unit_owner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "snapshot_hub.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;

constexpr int Bound = 20000;  // ms: generous, for a loaded machine

uint64_t Readings(const tolvard::SnapshotHub& hub) {
  const auto latest = hub.Latest(1);
  return latest ? latest->readings : 0;
}

// The idle interval is far longer than any bound here, so only the full interval can make
// further readings come within one.
tolvard::OwnerSettings SlowWhenIdle() {
  tolvard::OwnerSettings settings;
  settings.interval = 10ms;
  settings.idleInterval = 600s;
  settings.linger = 0ms;
  return settings;
}

TEST(UnitOwner, BackgroundOnlyReadsAtTheIdleIntervalAndAWatcherBringsTheFullOne) {
  auto board = testsupport::StartBoard(1);
  tolvard::SnapshotHub hub({1});
  tolvard::UnitOwner owner(1, hub, SlowWhenIdle());

  const auto background = hub.Subscribe(
      {1}, [](const unitwatch::UnitSnapshot&) {}, tolvard::Demand::Background);
  // The first reading comes at once, then the poller idles.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return Readings(hub) >= 1; }, Bound));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return owner.Status().idle; }, Bound));
  EXPECT_TRUE(owner.Status().reading);
  const uint64_t idleReadings = Readings(hub);

  // A watcher wakes the idle poller, which reads at the full interval from then on.
  const auto watcher = hub.Subscribe({1}, [](const unitwatch::UnitSnapshot&) {});
  EXPECT_TRUE(testsupport::WaitUntil([&] { return Readings(hub) >= idleReadings + 5; }, Bound));
  EXPECT_FALSE(owner.Status().idle);

  hub.Unsubscribe(watcher);
  EXPECT_TRUE(testsupport::WaitUntil([&] { return owner.Status().idle; }, Bound));
  hub.Unsubscribe(background);
  EXPECT_TRUE(testsupport::WaitUntil([&] { return !owner.Status().reading; }, Bound));
}

TEST(UnitOwner, WithoutAnIdleIntervalBackgroundIsReadAtTheFullInterval) {
  auto board = testsupport::StartBoard(1);
  tolvard::SnapshotHub hub({1});
  tolvard::OwnerSettings settings = SlowWhenIdle();
  settings.idleInterval = 0ms;
  tolvard::UnitOwner owner(1, hub, settings);
  hub.Subscribe(
      {1}, [](const unitwatch::UnitSnapshot&) {}, tolvard::Demand::Background);
  EXPECT_TRUE(testsupport::WaitUntil([&] { return Readings(hub) >= 5; }, Bound));
  EXPECT_FALSE(owner.Status().idle);
}

TEST(UnitOwner, AnObserverHearsEachAppliedCommandBeforeItsCompletionUntilItLeaves) {
  auto board = testsupport::StartBoard(1);
  tolvard::SnapshotHub hub({1});
  tolvard::UnitOwner owner(1, hub, SlowWhenIdle());
  std::mutex mutex;
  std::vector<std::string> heard;
  std::atomic<int> completed{0};
  owner.Observe([&](const tolvard::Command& command, const tolvard::CommandDone& done) {
    std::lock_guard<std::mutex> guard(mutex);
    heard.push_back(command.from.frontEnd + " " + command.from.client + " " +
                    std::to_string(done.outcome.result) + " " + std::to_string(completed.load()));
  });
  tolvard::Command command;
  command.kind = tolvard::CommandKind::SetDout;
  command.value = 0x5A;
  command.from = tolvard::CommandFrom{"local", "uid 7 pid 9"};
  ASSERT_TRUE(owner.Submit(command, [&](const tolvard::CommandDone&) { ++completed; }));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return completed.load() == 1; }, Bound));
  {
    std::lock_guard<std::mutex> guard(mutex);
    // Told with who sent it and what came of it, before the completion ran.
    EXPECT_EQ(heard, std::vector<std::string>{"local uid 7 pid 9 0 0"});
  }
  owner.Observe(nullptr);
  ASSERT_TRUE(owner.Submit(command, [&](const tolvard::CommandDone&) { ++completed; }));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return completed.load() == 2; }, Bound));
  std::lock_guard<std::mutex> guard(mutex);
  EXPECT_EQ(heard.size(), 1u);
}

}  // namespace
