// SPDX-License-Identifier: MIT
// The configuration as tolvard reads it: what each key sets, and each fault at its line.
#include "service_config.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace tolvard {
namespace {

TEST(ServiceConfig, EveryKeySetsItsSetting) {
  Config config;
  std::vector<ConfigFault> faults;
  ASSERT_TRUE(
      ParseConfig("[service]\nunits = [2]\ninterval = 20\nidle-interval = 900\nlinger = 0\n"
                  "queue-depth = 3\n"
                  "allow-upgrade = true\n[local]\nenabled = false\n"
                  "socket = \"/run/x.sock\"\ngroup = \"staff\"\nmax-clients = 4\n"
                  "max-line = 128\nmax-unread = 8192\nidle = 9\n",
                  "t.conf", config, faults))
      << faults[0].Text();
  EXPECT_EQ(config.service.units, std::vector<int32_t>{2});
  EXPECT_EQ(config.service.owner.interval.count(), 20);
  EXPECT_EQ(config.service.owner.idleInterval.count(), 900);
  EXPECT_EQ(config.service.owner.linger.count(), 0);
  EXPECT_EQ(config.service.owner.queueDepth, 3u);
  EXPECT_TRUE(config.service.allowUpgrade);
  EXPECT_FALSE(config.local.enabled);
  EXPECT_EQ(config.local.socket, "/run/x.sock");
  EXPECT_EQ(config.local.group, "staff");
  EXPECT_EQ(config.local.maxClients, 4u);
  EXPECT_EQ(config.local.maxLine, 128u);
  EXPECT_EQ(config.local.maxUnread, 8192u);
  EXPECT_EQ(config.local.idle.count(), 9);
}

TEST(ServiceConfig, ModbusOffOnLoopbackUnlessConfigured) {
  Config config;
  EXPECT_FALSE(config.modbus.enabled);
  EXPECT_EQ(config.modbus.listen, "127.0.0.1");
  EXPECT_EQ(config.modbus.port, 1502);
  ASSERT_EQ(config.modbus.allow.size(), 2u);
  EXPECT_EQ(config.modbus.allow[0].text, "127.0.0.0/8");
  EXPECT_EQ(config.modbus.allow[1].text, "::1/128");
  EXPECT_EQ(config.modbus.maxConnections, 16u);

  std::vector<ConfigFault> faults;
  ASSERT_TRUE(
      ParseConfig("[modbus]\nenabled = true\nlisten = \"::\"\nport = 502\n"
                  "allow = [\"192.168.4.0/24\", \"fd00::/8\"]\nread-only = true\n"
                  "max-connections = 4\nidle = 30\nwait = 500\n",
                  "t.conf", config, faults))
      << faults[0].Text();
  EXPECT_TRUE(config.modbus.enabled);
  EXPECT_EQ(config.modbus.listen, "::");
  EXPECT_EQ(config.modbus.port, 502);
  ASSERT_EQ(config.modbus.allow.size(), 2u);
  EXPECT_EQ(config.modbus.allow[1].text, "fd00::/8");
  EXPECT_TRUE(config.modbus.allow[1].v6);
  EXPECT_TRUE(config.modbus.readOnly);
  EXPECT_EQ(config.modbus.maxConnections, 4u);
  EXPECT_EQ(config.modbus.idle.count(), 30);
  EXPECT_EQ(config.modbus.wait.count(), 500);
}

TEST(ServiceConfig, EachFaultAtItsLineAndNothingTaken) {
  struct Case {
    const char* text;
    const char* fault;
  };
  const Case cases[] = {
      {"[service]\ninterval = 4\n", "t.conf:2: interval must be from 5 to 60000"},
      {"[service]\n\ninterval = \"50\"\n", "t.conf:3: interval must be a whole number"},
      {"[service]\nunits = []\n",
       "t.conf:2: units must be a list of units (1 or 2), such as [1, 2]"},
      {"[service]\nunits = [2, 2]\n", "t.conf:2: unit 2 is named twice"},
      {"[service]\nallow-upgrade = 1\n", "t.conf:2: allow-upgrade must be true or false"},
      {"[service]\nspeed = 1\n", "t.conf:2: unknown key speed in [service]"},
      {"[local]\nsocket = \"run/x\"\n",
       "t.conf:2: socket must be an absolute path of at most 107 bytes"},
      {"[local]\nmax-line = 10\n", "t.conf:2: max-line must be from 64 to 1048576"},
      {"service = 3\n", "t.conf:1: service must be a section, [service]"},
      {"[bacnet]\nenabled = true\n", "t.conf:1: unknown section or key bacnet"},
      {"[modbus]\nport = 0\n", "t.conf:2: port must be from 1 to 65535"},
      {"[modbus]\nlisten = \"localhost\"\n",
       "t.conf:2: listen must be an IPv4 or IPv6 address, such as \"127.0.0.1\" or \"::\""},
      {"[modbus]\nallow = [\"10.0.0.0/8\",\n  \"10.1.2.3/16\"]\n",
       "t.conf:3: '10.1.2.3/16' has bits set below its prefix of 16"},
      {"[modbus]\nallow = \"10.0.0.0/8\"\n",
       "t.conf:2: allow must be a list of networks, such as [\"127.0.0.0/8\", \"::1/128\"]"},
      {"[modbus]\nallow = [8]\n",
       "t.conf:2: a network of allow is a quoted text, such as \"192.168.4.0/24\""},
      {"[modbus]\nmax-connections = 65\n", "t.conf:2: max-connections must be from 1 to 64"},
      {"[modbus]\nwait = 50\n", "t.conf:2: wait must be from 100 to 60000"},
      {"[modbus]\nunits = [1]\n", "t.conf:2: unknown key units in [modbus]"},
  };
  for (const Case& c : cases) {
    Config config;
    config.service.owner.interval = std::chrono::milliseconds(77);
    std::vector<ConfigFault> faults;
    EXPECT_FALSE(ParseConfig(c.text, "t.conf", config, faults)) << c.text;
    ASSERT_EQ(faults.size(), 1u) << c.text;
    EXPECT_EQ(faults[0].Text(), c.fault);
    EXPECT_EQ(config.service.owner.interval.count(), 77) << c.text;
  }
}

TEST(ServiceConfig, SyntaxErrorAtItsLine) {
  Config config;
  std::vector<ConfigFault> faults;
  EXPECT_FALSE(ParseConfig("[service]\ninterval = 50\nlinger = = 3\n", "t.conf", config, faults));
  ASSERT_EQ(faults.size(), 1u);
  EXPECT_EQ(faults[0].line, 3u);
  EXPECT_EQ(faults[0].Text().rfind("t.conf:3: ", 0), 0u) << faults[0].Text();
}

TEST(ServiceConfig, UnreadableFileNamed) {
  Config config;
  std::vector<ConfigFault> faults;
  EXPECT_FALSE(LoadConfig("/nonexistent/tolvard.conf", config, faults));
  ASSERT_EQ(faults.size(), 1u);
  EXPECT_EQ(faults[0].Text(), "/nonexistent/tolvard.conf: cannot be read");
}

TEST(ServiceConfig, CommandLineWinsOverTheFile) {
  Config config;
  std::vector<ConfigFault> faults;
  ASSERT_TRUE(ParseConfig("[service]\ninterval = 20\n[local]\nsocket = \"/a.sock\"\n", "t.conf",
                          config, faults));
  ConfigOverrides overrides;
  overrides.intervalMs = 30;
  overrides.socket = "/b.sock";
  overrides.allowUpgrade = true;
  overrides.ApplyTo(config);
  EXPECT_EQ(config.service.owner.interval.count(), 30);
  EXPECT_EQ(config.local.socket, "/b.sock");
  EXPECT_TRUE(config.service.allowUpgrade);
}

TEST(ServiceConfig, SocketPathKeepsClearOfAnnouncements) {
  LocalSettings local;
  setenv("XDG_RUNTIME_DIR", "/run/user/1000", 1);
  const std::string path = SocketPath(local);
  EXPECT_EQ(path, "/run/user/1000/tolvar/tolvard.sock");
  EXPECT_NE(path.substr(path.size() - 6), ".board");
  local.socket = "/run/tolvar/tolvard.sock";
  EXPECT_EQ(SocketPath(local), "/run/tolvar/tolvard.sock");
}

}  // namespace
}  // namespace tolvard
