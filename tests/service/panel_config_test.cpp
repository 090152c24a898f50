// SPDX-License-Identifier: MIT
// [panel] as tolvard reads it: what each key sets, the defaults, and the command line's
// --panel (its faults at their lines are in tests/panel, run through the program).
#include <gtest/gtest.h>

#include "service_config.h"

namespace tolvard {
namespace {

TEST(PanelConfig, OffAndOnLoopbackUnlessSet) {
  Config config;
  std::vector<ConfigFault> faults;
  ASSERT_TRUE(ParseConfig("[panel]\n", "t.conf", config, faults));
  EXPECT_FALSE(config.panel.enabled);
  EXPECT_EQ(config.panel.listen.address, "127.0.0.1");
  EXPECT_EQ(config.panel.listen.port, 8470);
  EXPECT_TRUE(config.panel.tokenFile.empty());
  EXPECT_FALSE(config.panel.noToken);
  EXPECT_EQ(config.panel.commandWait.count(), 5000);
  EXPECT_FALSE(config.panel.fleet);
  EXPECT_FALSE(config.panel.fleetControl);
}

TEST(PanelConfig, EveryKeySetsItsSetting) {
  Config config;
  std::vector<ConfigFault> faults;
  ASSERT_TRUE(
      ParseConfig("[panel]\nenabled = true\nlisten = \"[::]:8080\"\n"
                  "token-file = \"/etc/tolvar/panel.token\"\n"
                  "allowed-hosts = [\"panel7.plant\", \"10.1.2.3\"]\n"
                  "command-wait = 250\nfleet = true\nfleet-control = true\n",
                  "t.conf", config, faults))
      << faults[0].Text();
  EXPECT_TRUE(config.panel.fleet);
  EXPECT_TRUE(config.panel.fleetControl);
  EXPECT_TRUE(config.panel.enabled);
  EXPECT_EQ(config.panel.listen.address, "::");
  EXPECT_EQ(config.panel.listen.port, 8080);
  EXPECT_EQ(config.panel.tokenFile, "/etc/tolvar/panel.token");
  EXPECT_EQ(config.panel.allowedHosts, (std::vector<std::string>{"panel7.plant", "10.1.2.3"}));
  EXPECT_EQ(config.panel.commandWait.count(), 250);

  Config anonymous;
  ASSERT_TRUE(ParseConfig("[panel]\nlisten = \"localhost:0\"\nno-token = true\n", "t.conf",
                          anonymous, faults));
  EXPECT_TRUE(anonymous.panel.noToken);
  EXPECT_EQ(anonymous.panel.listen.port, 0);
}

TEST(PanelConfig, TheFleetsKeysAreBooleansAndControlNeedsTheFleet) {
  struct Case {
    const char* text;
    const char* fault;
  };
  const Case cases[] = {
      {"[panel]\nfleet-control = true\n",
       "t.conf:2: fleet-control needs the fleet page: fleet = true"},
      {"[panel]\nfleet = false\nfleet-control = true\n",
       "t.conf:3: fleet-control needs the fleet page: fleet = true"},
      {"[panel]\nfleet = \"yes\"\n", "t.conf:2: fleet must be true or false"},
      {"[panel]\nfleet = true\nfleet-control = 1\n",
       "t.conf:3: fleet-control must be true or false"},
  };
  for (const Case& c : cases) {
    Config config;
    std::vector<ConfigFault> faults;
    EXPECT_FALSE(ParseConfig(c.text, "t.conf", config, faults)) << c.text;
    ASSERT_EQ(faults.size(), 1u) << c.text;
    EXPECT_EQ(faults[0].Text(), c.fault);
  }
}

TEST(PanelConfig, CommandLineTurnsThePanelOnWhereItSays) {
  Config config;
  ConfigOverrides overrides;
  overrides.ApplyTo(config);
  EXPECT_FALSE(config.panel.enabled);
  overrides.panel = panel::ListenAddress{"127.0.0.2", 0};
  overrides.ApplyTo(config);
  EXPECT_TRUE(config.panel.enabled);
  EXPECT_EQ(config.panel.listen.address, "127.0.0.2");
  EXPECT_EQ(config.panel.listen.port, 0);
}

}  // namespace
}  // namespace tolvard
