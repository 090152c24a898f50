// SPDX-License-Identifier: MIT
#include "home_assistant.h"

#include <gtest/gtest.h>

namespace tolvard {
namespace {

// The discovery prefix may be the plant's prefix itself: only a config of this machine's node is
// taken for one, never a unit's topic.
TEST(HomeAssistant, OnlyTheMachinesOwnConfigTopicsAreTakenForDiscovery) {
  const DiscoveryNames names{"tolvar", "panel7", "tolvar/panel7"};
  struct Case {
    const char* topic;
    bool ours;
  };
  const Case cases[] = {
      {"tolvar/switch/tolvar_panel7/unit1_dout_0/config", true},
      {"tolvar/sensor/tolvar_panel7/unit3_state/config", true},
      {"tolvar/switch/tolvar_panel8/unit1_dout_0/config", false},
      {"tolvar/switch/tolvar_panel7/config", false},
      {"tolvar/switch/tolvar_panel7/a/b/config", false},
      {"tolvar/tolvar_panel7/unit1_dout_0/config", false},
      {"tolvar/panel7/unit1/dout/set", false},
      {"tolvar/panel7/unit1/config", false},
      {"homeassistant/switch/tolvar_panel7/unit1_dout_0/config", false},
      {"tolvar/switch/tolvar_panel7/unit1_dout_0/config/x", false},
      {"tolvar//tolvar_panel7//config", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsDiscoveryTopic(names, c.topic), c.ours) << c.topic;
}

TEST(HomeAssistant, EachUnitHasTwentyEightEntitiesEachUnderTheSubscriptionOfItsMachine) {
  const DiscoveryNames names{"homeassistant", "panel7", "plant/panel7"};
  const std::set<std::string> topics = DiscoveryTopics(names, {1, 2});
  EXPECT_EQ(topics.size(), 56u);
  EXPECT_EQ(DiscoverySubscription(names), "homeassistant/+/tolvar_panel7/+/config");
  for (const std::string& topic : topics) EXPECT_TRUE(IsDiscoveryTopic(names, topic)) << topic;
  const auto configs = UnitDiscovery(names, 2, "");
  ASSERT_EQ(configs.size(), 28u);
  for (const DiscoveryConfig& config : configs) {
    EXPECT_EQ(topics.count(config.topic), 1u) << config.topic;
    // No version read yet: the device has none rather than an empty one.
    EXPECT_FALSE(config.payload["device"].contains("sw_version")) << config.topic;
  }
  EXPECT_EQ(UnitDiscovery(names, 2, "1.1.0")[0].payload["device"]["sw_version"], "1.1.0");
}

}  // namespace
}  // namespace tolvard
