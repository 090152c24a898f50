// SPDX-License-Identifier: MIT
// The bridge's board loop as the network thread meets it: commands wait in a queue of fixed
// capacity, and one that finds it full is answered with a refusal at once.
#include "board_loop.h"

#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bridge_payloads.h"

namespace {

using nlohmann::json;

// The result messages the loop publishes, as the broker would take them.
struct Results {
  std::mutex mutex;
  std::vector<std::pair<std::string, json>> taken;
  BoardLoop::ResultPublisher Publisher() {
    return [this](const std::string& topic, const std::string& payload) {
      std::lock_guard<std::mutex> guard(mutex);
      taken.emplace_back(topic, json::parse(payload));
      return true;
    };
  }
};

TEST(BoardLoop, ACommandFindingTheQueueFullIsRefusedAtOnce) {
  BridgeOptions options;
  options.units = {1};
  options.prefix = "tolvar/test";
  LatestState latest([](const std::string&, const std::string&) { return true; });
  Results results;
  BoardLoop loop(options, latest, results.Publisher());
  // The board thread is not started: it takes nothing from the queue, as while it waits on a
  // board that is slow to answer.
  const std::string topic = UnitTopic(options.prefix, 1, "dout/set");
  const std::size_t capacity = BoardLoop::MaxWaiting;
  ASSERT_EQ(capacity, 16u);
  for (std::size_t i = 0; i < capacity + 2; ++i) {
    loop.Take(topic, json{{"value", i}, {"id", i}}.dump(), false);
  }
  std::lock_guard<std::mutex> guard(results.mutex);
  ASSERT_EQ(results.taken.size(), 2u) << "only the two past the capacity are answered yet";
  for (std::size_t n = 0; n < 2; ++n) {
    const json& answer = results.taken[n].second;
    EXPECT_EQ(results.taken[n].first, UnitTopic(options.prefix, 1, "result"));
    EXPECT_EQ(answer["id"], capacity + n);
    EXPECT_EQ(answer["ok"], false);
    EXPECT_EQ(answer["error"], "16 commands wait already; nothing was sent");
  }
}

}  // namespace
