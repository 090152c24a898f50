// SPDX-License-Identifier: MIT
#include "latest_state.h"

#include <gtest/gtest.h>

#include <vector>

namespace tolvard {
namespace {

// A connection that takes messages while open, and records what it took.
struct FakeConnection {
  bool open = true;
  std::vector<std::pair<std::string, std::string>> taken;
  LatestState::Publisher Publisher() {
    return [this](const std::string& topic, const std::string& payload) {
      if (open) taken.emplace_back(topic, payload);
      return open;
    };
  }
};

TEST(LatestState, PublishesOnlyWhatChanged) {
  FakeConnection connection;
  LatestState latest(connection.Publisher());
  latest.Offer("a", {{"value", 1}});
  latest.Offer("a", {{"value", 1}});
  latest.Offer("b", {{"value", 1}});
  latest.Offer("a", {{"value", 2}});
  ASSERT_EQ(connection.taken.size(), 3u);
  EXPECT_EQ(connection.taken[2].first, "a");
  EXPECT_NE(connection.taken[2].second.find("\"value\":2"), std::string::npos);
  EXPECT_NE(connection.taken[2].second.find("\"ts\":\""), std::string::npos);
}

TEST(LatestState, WhatTheConnectionRefusedGoesOutLaterAsItsLatestValueOnly) {
  FakeConnection connection;
  LatestState latest(connection.Publisher());
  connection.open = false;
  for (int value = 0; value < 1000; ++value) latest.Offer("din", {{"value", value}});
  latest.Offer("dout", {{"value", 5}});
  latest.Flush();
  EXPECT_TRUE(connection.taken.empty());
  connection.open = true;
  latest.Flush();
  ASSERT_EQ(connection.taken.size(), 2u);  // one per topic, never the history
  EXPECT_NE(connection.taken[0].second.find("\"value\":999"), std::string::npos);
  latest.Flush();
  EXPECT_EQ(connection.taken.size(), 2u);
}

TEST(LatestState, AWordGoesOutAsItIsWithoutATimeAndOnlyWhenItChanged) {
  FakeConnection connection;
  LatestState latest(connection.Publisher());
  latest.OfferWord("dout/0", "ON");
  latest.OfferWord("dout/0", "ON");
  latest.Offer("dout", {{"value", 1}});
  latest.OfferWord("dout/0", "OFF");
  ASSERT_EQ(connection.taken.size(), 3u);
  EXPECT_EQ(connection.taken[0], (std::pair<std::string, std::string>{"dout/0", "ON"}));
  EXPECT_EQ(connection.taken[2], (std::pair<std::string, std::string>{"dout/0", "OFF"}));
}

TEST(LatestState, AfterForgettingEveryValueGoesOutAgainWithTheTimeItWasSeenAfresh) {
  FakeConnection connection;
  LatestState latest(connection.Publisher());
  latest.Offer("a", {{"value", 1}});
  latest.OfferWord("a/0", "ON");
  connection.open = false;
  latest.Offer("a", {{"value", 2}});  // not taken: the connection is gone
  latest.Forget();
  connection.open = true;
  latest.Flush();
  EXPECT_EQ(connection.taken.size(), 2u) << "nothing held from before";
  latest.Offer("a", {{"value", 1}});
  latest.OfferWord("a/0", "ON");
  ASSERT_EQ(connection.taken.size(), 4u);
  EXPECT_EQ(connection.taken[3], connection.taken[1]);
  EXPECT_NE(connection.taken[2].second.find("\"value\":1"), std::string::npos);
}

}  // namespace
}  // namespace tolvard
