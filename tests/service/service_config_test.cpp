// SPDX-License-Identifier: MIT
// The configuration as tolvard reads it: what each key sets, and each fault at its line.
#include "service_config.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "machine_id.h"
#include "mqtt_config.h"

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

TEST(ServiceConfig, EveryMqttKeySetsItsSettingAndTheSectionIsOffUnlessEnabled) {
  Config config;
  EXPECT_FALSE(config.mqtt.enabled);
  EXPECT_EQ(config.mqtt.host, "localhost");
  EXPECT_EQ(config.mqtt.port, 1883);
  std::vector<ConfigFault> faults;
  ASSERT_TRUE(
      ParseConfig("[mqtt]\nenabled = true\nhost = \"broker.plant\"\nport = 8883\n"
                  "client-id = \"panel-7\"\nprefix = \"site/hall-2\"\n"
                  "username = \"panel\"\npassword-file = \"/etc/tolvar/mqtt-password\"\n"
                  "ca-file = \"/ca.pem\"\ncert-file = \"/c.pem\"\nkey-file = \"/k.pem\"\n"
                  "keepalive = 60\nauth-retries = 0\ndiscovery = true\n"
                  "discovery-prefix = \"ha/plant\"\n",
                  "t.conf", config, faults))
      << faults[0].Text();
  const MqttSettings& m = config.mqtt;
  EXPECT_TRUE(m.enabled);
  EXPECT_EQ(m.host, "broker.plant");
  EXPECT_EQ(m.port, 8883);
  EXPECT_EQ(m.clientId, "panel-7");
  EXPECT_EQ(m.prefix, "site/hall-2");
  EXPECT_EQ(m.username, "panel");
  EXPECT_EQ(m.passwordFile, "/etc/tolvar/mqtt-password");
  EXPECT_EQ(m.caFile, "/ca.pem");
  EXPECT_EQ(m.certFile, "/c.pem");
  EXPECT_EQ(m.keyFile, "/k.pem");
  EXPECT_EQ(m.keepaliveSeconds, 60);
  EXPECT_EQ(m.authRetries, 0);
  EXPECT_TRUE(m.discovery);
  EXPECT_EQ(m.discoveryPrefix, "ha/plant");
  EXPECT_FALSE(MqttSettings{}.discovery);
  EXPECT_EQ(MqttSettings{}.discoveryPrefix, "homeassistant");

  EXPECT_EQ(m.machine, "");  // not given: the host's

  // What is left out comes from the host's name (up to its first dot); what is given stays.
  struct HostCase {
    const char* hostname;
    const char* machine;
  };
  for (const HostCase& c :
       {HostCase{"panel7", "panel7"}, HostCase{"panel7.plant.example", "panel7"},
        HostCase{"Hall_2-a", "Hall_2-a"}}) {
    MqttSettings defaults;
    std::string error;
    ASSERT_TRUE(ApplyHostDefaults(defaults, c.hostname, error)) << error;
    EXPECT_EQ(defaults.prefix, "tolvar");
    EXPECT_EQ(defaults.machine, c.machine);
    EXPECT_EQ(defaults.clientId, std::string("tolvard-") + c.machine);
  }
  MqttSettings given = m;
  given.machine = "line-3";
  std::string error;
  ASSERT_TRUE(ApplyHostDefaults(given, "panel7", error));
  EXPECT_EQ(given.prefix, "site/hall-2");
  EXPECT_EQ(given.machine, "line-3");
  EXPECT_EQ(given.clientId, "panel-7");
  // A host name that is no machine id is refused unless the machine is given.
  for (const char* hostname : {"", "panel 7", "p+7", ".hidden"}) {
    MqttSettings defaults;
    EXPECT_FALSE(ApplyHostDefaults(defaults, hostname, error)) << hostname;
    EXPECT_NE(error.find("set [mqtt] machine"), std::string::npos) << error;
    defaults.machine = "panel7";
    EXPECT_TRUE(ApplyHostDefaults(defaults, hostname, error)) << hostname;
  }
}

TEST(ServiceConfig, TheMachineIsOneTopicLevelOfLettersDigitsUnderscoreAndHyphen) {
  const std::string longest(MaxMachineId, 'm');
  for (const std::string& good : {std::string("panel7"), std::string("Hall_2-a"), longest}) {
    Config config;
    std::vector<ConfigFault> faults;
    EXPECT_TRUE(ParseConfig("[mqtt]\nmachine = \"" + good + "\"\n", "t.conf", config, faults))
        << good;
    EXPECT_EQ(config.mqtt.machine, good);
  }
  for (const std::string& bad :
       {std::string(""), std::string("a/b"), std::string("a+"), std::string("#"),
        std::string("panel 7"), std::string("panel.7"), std::string("p\xc3\xa4"), longest + "m"}) {
    Config config;
    std::vector<ConfigFault> faults;
    EXPECT_FALSE(ParseConfig("[mqtt]\nmachine = \"" + bad + "\"\n", "t.conf", config, faults))
        << bad;
    ASSERT_EQ(faults.size(), 1u) << bad;
    EXPECT_EQ(faults[0].Text(),
              "t.conf:2: machine '" + bad + "' must be 1 to 64 letters, digits, _ or -");
  }
}

TEST(ServiceConfig, EachMqttFaultAtItsLineAndNothingTaken) {
  struct Case {
    const char* text;
    const char* fault;
  };
  const Case cases[] = {
      {"[mqtt]\nport = 0\n", "t.conf:2: port must be from 1 to 65535"},
      {"[mqtt]\nport = 70000\n", "t.conf:2: port must be from 1 to 65535"},
      {"[mqtt]\nenabled = \"yes\"\n", "t.conf:2: enabled must be true or false"},
      {"[mqtt]\nhost = \"\"\n", "t.conf:2: host must not be empty"},
      {"[mqtt]\nhost = 1\n", "t.conf:2: host must be a quoted text"},
      {"[mqtt]\nclient-id = \"\"\n", "t.conf:2: client-id must not be empty"},
      {"[mqtt]\nprefix = \"a/+/b\"\n",
       "t.conf:2: prefix 'a/+/b' must be topic levels without + or #, empty levels or a leading "
       "or trailing /"},
      {"[mqtt]\nprefix = \"a/#\"\n", "t.conf:2: prefix 'a/#' must be topic levels"},
      {"[mqtt]\nprefix = \"a//b\"\n", "t.conf:2: prefix 'a//b' must be topic levels"},
      {"[mqtt]\nprefix = \"/a\"\n", "t.conf:2: prefix '/a' must be topic levels"},
      {"[mqtt]\nprefix = \"a/\"\n", "t.conf:2: prefix 'a/' must be topic levels"},
      {"[mqtt]\ndiscovery-prefix = \"ha/#\"\n",
       "t.conf:2: discovery-prefix 'ha/#' must be topic levels"},
      {"[mqtt]\ndiscovery = 1\n", "t.conf:2: discovery must be true or false"},
      {"[mqtt]\npassword = \"x\"\n",
       "t.conf:2: the password is not taken from here: put it in a private file and name that "
       "with password-file"},
      {"[mqtt]\nusername = \"u\"\npassword-file = \"pw\"\n",
       "t.conf:3: password-file must be an absolute path"},
      {"[mqtt]\nenabled = true\n\npassword-file = \"/pw\"\n",
       "t.conf:4: password-file needs a username"},
      {"[mqtt]\nca-file = \"/ca\"\ncert-file = \"/c\"\n",
       "t.conf:3: cert-file and key-file go together"},
      {"[mqtt]\nkey-file = \"/k\"\n", "t.conf:2: cert-file and key-file go together"},
      {"[mqtt]\ncert-file = \"/c\"\nkey-file = \"/k\"\n",
       "t.conf:2: a client certificate needs TLS: give ca-file too"},
      {"[mqtt]\nca-file = \"ca.pem\"\n", "t.conf:2: ca-file must be an absolute path"},
      {"[mqtt]\nkeepalive = 4\n", "t.conf:2: keepalive must be from 5 to 3600"},
      {"[mqtt]\nauth-retries = 101\n", "t.conf:2: auth-retries must be from 0 to 100"},
      // The units, the interval and the upgrade are the service's, for every front-end.
      {"[mqtt]\nunits = [1]\n", "t.conf:2: unknown key units in [mqtt]"},
      {"[mqtt]\ninterval = 50\n", "t.conf:2: unknown key interval in [mqtt]"},
      {"[mqtt]\nallow-upgrade = true\n", "t.conf:2: unknown key allow-upgrade in [mqtt]"},
      {"mqtt = true\n", "t.conf:1: mqtt must be a section, [mqtt]"},
  };
  for (const Case& c : cases) {
    Config config;
    std::vector<ConfigFault> faults;
    EXPECT_FALSE(ParseConfig(c.text, "t.conf", config, faults)) << c.text;
    ASSERT_EQ(faults.size(), 1u) << c.text;
    EXPECT_EQ(faults[0].Text().rfind(c.fault, 0), 0u) << faults[0].Text();
    EXPECT_FALSE(config.mqtt.enabled) << c.text;
    EXPECT_EQ(config.mqtt.port, 1883) << c.text;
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
