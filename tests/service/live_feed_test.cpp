// SPDX-License-Identifier: MIT
// The panel's live feed over the real hub: subscribed only while a page listens, where the
// units stand first, then each change once, and its places bounded per client address.
#include "panel/live_feed.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace panel {
namespace {

using std::chrono::milliseconds;

unitwatch::UnitSnapshot Snapshot(int32_t unit, uint8_t dout, uint64_t readings) {
  unitwatch::UnitSnapshot s;
  s.unit = unit;
  s.state = unitwatch::UnitState::Present;
  s.hasValues = true;
  s.dout = dout;
  s.readings = readings;
  return s;
}

// "1:5 2:6": each unit's output byte, as a frame shows the units.
std::string Outputs(const std::vector<unitwatch::UnitSnapshot>& units) {
  std::string text;
  for (const auto& unit : units) {
    text += (text.empty() ? "" : " ") + std::to_string(unit.unit) + ":" + std::to_string(unit.dout);
  }
  return text;
}

struct Feed {
  tolvard::SnapshotHub hub{{1, 2}};
  LiveFeed feed{hub, Outputs, 3, 2};
  std::size_t Subscribers() const { return hub.Subscribers(1) + hub.Subscribers(2); }
};

TEST(LiveFeed, SubscribedOnlyWhilePagesListen) {
  Feed f;
  f.hub.Publish(Snapshot(1, 5, 1));
  EXPECT_EQ(f.Subscribers(), 0u);
  auto first = f.feed.Listen("127.0.0.1");
  auto second = f.feed.Listen("127.0.0.2");
  ASSERT_TRUE(first && second);
  // One subscription to every unit, whatever the number of pages.
  EXPECT_EQ(f.hub.Subscribers(1), 1u);
  EXPECT_EQ(f.hub.Subscribers(2), 1u);
  first.reset();
  EXPECT_EQ(f.Subscribers(), 2u);
  second.reset();
  EXPECT_EQ(f.Subscribers(), 0u);
  // A page that comes later subscribes again, and is told where the units stand.
  f.hub.Publish(Snapshot(1, 9, 2));
  auto third = f.feed.Listen("127.0.0.1");
  std::string frame;
  ASSERT_TRUE(third->Next(frame, milliseconds(0)));
  EXPECT_EQ(frame, "1:9");
  EXPECT_EQ(f.Subscribers(), 2u);
}

TEST(LiveFeed, WhereTheUnitsStandFirstThenEachChangeOnce) {
  Feed f;
  f.hub.Publish(Snapshot(1, 5, 1));
  f.hub.Publish(Snapshot(2, 6, 1));
  auto page = f.feed.Listen("127.0.0.1");
  std::string frame;
  ASSERT_TRUE(page->Next(frame, milliseconds(0)));
  EXPECT_EQ(frame, "1:5 2:6");
  EXPECT_FALSE(page->Next(frame, milliseconds(0)));  // nothing new
  f.hub.Publish(Snapshot(1, 5, 2));                  // a reading, but no change
  EXPECT_FALSE(page->Next(frame, milliseconds(0)));
  f.hub.Publish(Snapshot(2, 7, 2));
  ASSERT_TRUE(page->Next(frame, milliseconds(0)));
  EXPECT_EQ(frame, "1:5 2:7");
  // A page behind takes the latest only: it never holds a queue of frames.
  f.hub.Publish(Snapshot(1, 1, 3));
  f.hub.Publish(Snapshot(1, 2, 4));
  f.hub.Publish(Snapshot(1, 3, 5));
  ASSERT_TRUE(page->Next(frame, milliseconds(0)));
  EXPECT_EQ(frame, "1:3 2:7");
  EXPECT_FALSE(page->Next(frame, milliseconds(0)));
}

TEST(LiveFeed, PlacesBoundedInAllAndPerAddress) {
  Feed f;  // 3 pages at most, 2 of one address
  auto a1 = f.feed.Listen("10.0.0.1");
  auto a2 = f.feed.Listen("10.0.0.1");
  EXPECT_TRUE(a1 && a2);
  EXPECT_FALSE(f.feed.Listen("10.0.0.1"));
  auto b1 = f.feed.Listen("10.0.0.2");
  EXPECT_TRUE(b1);
  EXPECT_FALSE(f.feed.Listen("10.0.0.3"));  // all places taken
  a1.reset();
  EXPECT_TRUE(f.feed.Listen("10.0.0.3"));  // a place freed is taken again (and left at once)
  EXPECT_TRUE(f.feed.Listen("10.0.0.1"));
}

TEST(LiveFeed, StopLetsThePagesGo) {
  Feed f;
  f.hub.Publish(Snapshot(1, 5, 1));
  auto page = f.feed.Listen("127.0.0.1");
  f.feed.Stop();
  std::string frame;
  EXPECT_FALSE(page->Next(frame, milliseconds(0)));
  EXPECT_TRUE(f.feed.Stopped());
  EXPECT_FALSE(f.feed.Listen("127.0.0.1"));
  page.reset();
  EXPECT_EQ(f.Subscribers(), 0u);
}

}  // namespace
}  // namespace panel
