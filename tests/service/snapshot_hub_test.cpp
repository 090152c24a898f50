// SPDX-License-Identifier: MIT
// The hub between the unit owners and the front-ends: who hears which change, and when.
#include "snapshot_hub.h"

#include <gtest/gtest.h>

#include <vector>

namespace tolvard {
namespace {

unitwatch::UnitSnapshot Snapshot(int32_t unit, uint8_t dout, uint64_t readings) {
  unitwatch::UnitSnapshot s;
  s.unit = unit;
  s.state = unitwatch::UnitState::Present;
  s.hasValues = true;
  s.dout = dout;
  s.readings = readings;
  return s;
}

TEST(SnapshotHub, ChangesReachTheSubscribersOfTheirUnitOnly) {
  SnapshotHub hub({1, 2});
  std::vector<int> heard1, heard2, heardBoth;
  hub.Subscribe({1}, [&](const unitwatch::UnitSnapshot& s) { heard1.push_back(s.dout); });
  hub.Subscribe({2}, [&](const unitwatch::UnitSnapshot& s) { heard2.push_back(s.dout); });
  hub.Subscribe({1, 2}, [&](const unitwatch::UnitSnapshot& s) { heardBoth.push_back(s.dout); });
  hub.Publish(Snapshot(1, 5, 1));
  hub.Publish(Snapshot(1, 5, 2));  // only another reading: no change
  hub.Publish(Snapshot(2, 6, 1));
  hub.Publish(Snapshot(1, 7, 3));
  EXPECT_EQ(heard1, (std::vector<int>{5, 7}));
  EXPECT_EQ(heard2, (std::vector<int>{6}));
  EXPECT_EQ(heardBoth, (std::vector<int>{5, 6, 7}));
  // The latest keeps the newest reading all the same.
  EXPECT_EQ(hub.Latest(1)->readings, 3u);
  EXPECT_FALSE(hub.Latest(3));
}

TEST(SnapshotHub, UnsubscribedHearsNoMore) {
  SnapshotHub hub({1});
  int heard = 0;
  const SnapshotHub::Token token =
      hub.Subscribe({1}, [&](const unitwatch::UnitSnapshot&) { ++heard; });
  hub.Publish(Snapshot(1, 1, 1));
  hub.Unsubscribe(token);
  hub.Publish(Snapshot(1, 2, 2));
  EXPECT_EQ(heard, 1);
  EXPECT_EQ(hub.Subscribers(1), 0u);
}

TEST(SnapshotHub, DemandToldAtTheFirstSubscriberOnly) {
  SnapshotHub hub({1, 2});
  int woken = 0;
  hub.OnDemand(1, [&] { ++woken; });
  const auto a = hub.Subscribe({1}, [](const unitwatch::UnitSnapshot&) {});
  hub.Subscribe({1, 1}, [](const unitwatch::UnitSnapshot&) {});
  hub.Subscribe({2, 3}, [](const unitwatch::UnitSnapshot&) {});  // 3 is not served
  EXPECT_EQ(woken, 1);
  EXPECT_EQ(hub.Subscribers(1), 2u);
  EXPECT_EQ(hub.Subscribers(2), 1u);
  hub.Unsubscribe(a);
  EXPECT_EQ(hub.Subscribers(1), 1u);
}

TEST(SnapshotHub, FirstWatcherAfterBackgroundSubscribersIsToldToo) {
  SnapshotHub hub({1});
  int woken = 0;
  hub.OnDemand(1, [&] { ++woken; });
  hub.Subscribe(
      {1}, [](const unitwatch::UnitSnapshot&) {}, tolvard::Demand::Background);
  hub.Subscribe(
      {1}, [](const unitwatch::UnitSnapshot&) {}, tolvard::Demand::Background);
  EXPECT_EQ(woken, 1);
  EXPECT_EQ(hub.Watching(1), 0u);
  const auto watcher = hub.Subscribe({1}, [](const unitwatch::UnitSnapshot&) {});
  hub.Subscribe({1}, [](const unitwatch::UnitSnapshot&) {});
  EXPECT_EQ(woken, 2);
  EXPECT_EQ(hub.Watching(1), 2u);
  hub.Unsubscribe(watcher);
  EXPECT_EQ(hub.Watching(1), 1u);
  EXPECT_EQ(hub.Subscribers(1), 3u);
}

TEST(SnapshotHub, SubscriberAfterItsOwnerLeftIsTakenWithoutAWake) {
  SnapshotHub hub({1});
  int woken = 0;
  hub.OnDemand(1, [&] { ++woken; });
  hub.OnDemand(1, nullptr);  // the unit's owner has stopped
  hub.Subscribe({1}, [](const unitwatch::UnitSnapshot&) {});
  EXPECT_EQ(woken, 0);
  EXPECT_EQ(hub.Subscribers(1), 1u);
}

TEST(SnapshotHub, SameViewIgnoresOnlyTheReadingCountAndTime) {
  const unitwatch::UnitSnapshot base = Snapshot(1, 3, 1);
  unitwatch::UnitSnapshot other = base;
  other.readings = 9;
  other.readAt = std::chrono::steady_clock::now();
  EXPECT_TRUE(SameView(base, other));
  std::vector<unitwatch::UnitSnapshot> changed(8, base);
  changed[0].din = 1;
  changed[1].dout = 4;
  changed[2].counts[1] = 2;
  changed[3].state = unitwatch::UnitState::NotFound;
  changed[4].defaultSet = 1;
  changed[5].counters[0].running = true;
  changed[6].version = "2";
  changed[7].readResult = ResultBadReply;
  for (const auto& c : changed) EXPECT_FALSE(SameView(base, c));
}

}  // namespace
}  // namespace tolvard
