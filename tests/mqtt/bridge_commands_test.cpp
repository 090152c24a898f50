// SPDX-License-Identifier: MIT
#include "bridge_commands.h"

#include <gtest/gtest.h>

#include "TOLVAR.h"

namespace tolvard {
namespace {

struct Accepted {
  const char* leaf;
  const char* payload;
  CommandKind kind;
  int value;    // the byte, the counter action, or the bit's 1 or 0
  int counter;  // or the bit
};

TEST(BridgeCommands, EveryFormOfEachCommandIsUnderstood) {
  const Accepted cases[] = {
      {"dout/set", "165", CommandKind::SetDout, 165, 0},
      {"dout/set", "0xA5", CommandKind::SetDout, 0xA5, 0},  // not JSON, but a number
      {"dout/set", " 0b1010\n", CommandKind::SetDout, 10, 0},
      {"dout/set", "\"0xff\"", CommandKind::SetDout, 255, 0},
      {"dout/set", "{\"value\": 0}", CommandKind::SetDout, 0, 0},
      {"dout/set", "{\"value\": \"200\", \"id\": 4}", CommandKind::SetDout, 200, 0},
      {"dout_default/set", "{\"value\":255}", CommandKind::SetDefault, 255, 0},
      {"dout/0/set", "ON", CommandKind::SetDoutBit, 1, 0},
      {"dout/7/set", "off", CommandKind::SetDoutBit, 0, 7},
      {"dout/3/set", "\"On\"", CommandKind::SetDoutBit, 1, 3},
      {"dout/3/set", "1", CommandKind::SetDoutBit, 1, 3},
      {"dout/3/set", " 0\n", CommandKind::SetDoutBit, 0, 3},
      {"dout/3/set", "\"1\"", CommandKind::SetDoutBit, 1, 3},
      {"dout/5/set", "true", CommandKind::SetDoutBit, 1, 5},
      {"dout/5/set", "false", CommandKind::SetDoutBit, 0, 5},
      {"dout/6/set", "{\"value\": \"OFF\", \"id\": 9}", CommandKind::SetDoutBit, 0, 6},
      {"dout/6/set", "{\"value\": true}", CommandKind::SetDoutBit, 1, 6},
      {"counter/0/action", "reset", CommandKind::Counter, CounterReset, 0},
      {"counter/1/action", "\"restart\"", CommandKind::Counter, CounterRestart, 1},
      {"counter/1/action", "edge falling", CommandKind::Counter, CounterEdgeFalling, 1},
      {"counter/0/action", "{\"action\":\"stop\"}", CommandKind::Counter, CounterStop, 0},
      {"counter/0/action", "{\"action\":\"edge\",\"edge\":\"rising\"}", CommandKind::Counter,
       CounterEdgeRising, 0},
      {"counter/0/action", "{\"action\":\"debounce\",\"debounce\":false}", CommandKind::Counter,
       CounterDebounceDisable, 0},
      {"counter/1/action", "{\"action\":\"debounce\",\"debounce\":\"on\"}", CommandKind::Counter,
       CounterDebounceEnable, 1},
      {"firmware/upgrade", "upgrade", CommandKind::Upgrade, 0, 0},
      {"firmware/upgrade", "{\"action\":\"upgrade\",\"id\":\"u1\"}", CommandKind::Upgrade, 0, 0},
  };
  for (const Accepted& c : cases) {
    SCOPED_TRACE(std::string(c.leaf) + " " + c.payload);
    const ParsedCommand parsed = ParseCommand(c.leaf, c.payload, true);
    ASSERT_TRUE(parsed.ok) << parsed.error;
    EXPECT_EQ(parsed.command.kind, c.kind);
    if (c.kind == CommandKind::Counter) {
      EXPECT_EQ(parsed.command.action, c.value);
      EXPECT_EQ(parsed.command.counter, c.counter);
    } else if (c.kind == CommandKind::SetDoutBit) {
      EXPECT_EQ(parsed.command.on, c.value == 1);
      EXPECT_EQ(parsed.command.bit, c.counter);
    } else if (c.kind != CommandKind::Upgrade) {
      EXPECT_EQ(parsed.command.value, c.value);
    }
  }
}

TEST(BridgeCommands, TheCallersIdComesBackEvenWhenRefused) {
  EXPECT_EQ(ParseCommand("dout/set", "{\"value\":1,\"id\":\"a-1\"}", false).id, "a-1");
  const ParsedCommand refused = ParseCommand("dout/set", "{\"value\":999,\"id\":17}", false);
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.id, 17);
  // Only a string or a number is echoed.
  EXPECT_TRUE(ParseCommand("dout/set", "{\"value\":1,\"id\":{\"x\":1}}", false).id.is_null());
}

TEST(BridgeCommands, WrongPayloadsSayWhy) {
  const std::pair<const char*, const char*> cases[] = {
      {"dout/set", "true"},
      {"dout/set", "1e3"},
      {"dout/set", "0x100"},
      {"dout/set", "{}"},
      {"dout/set", "null"},
      {"dout/set", "reset"},
      {"dout/set", "0xA5 0x01"},
      {"dout/set", "\"\""},
      {"counter/0/action", "5"},
      {"counter/01/action", "stop"},
      {"counter//action", "stop"},
      {"counter/0/action", "Reset"},
      {"counter/0/action", "{\"action\":\"edge\"}"},
      {"firmware/upgrade", "yes"},
      {"dout/get", "1"},
      {"dout/8/set", "ON"},
      {"dout/-1/set", "ON"},
      {"dout/01/set", "ON"},
      {"dout/x/set", "ON"},
      {"dout/1/set", "2"},
      {"dout/1/set", "-1"},
      {"dout/1/set", "yes"},
      {"dout/1/set", "ONN"},
      {"dout/1/set", "\"\""},
      {"dout/1/set", "null"},
      {"dout/1/set", "{\"value\": [1]}"},
      {"dout/1/set", "{\"on\": true}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.first) + " " + c.second);
    const ParsedCommand parsed = ParseCommand(c.first, c.second, true);
    EXPECT_FALSE(parsed.ok);
    EXPECT_FALSE(parsed.error.empty());
  }
}

TEST(BridgeCommands, ABitOutOfRangeOrABadWordSaysWhich) {
  EXPECT_EQ(ParseCommand("dout/8/set", "ON", false).error, "no output bit 8 (0 to 7)");
  EXPECT_EQ(ParseCommand("dout/2/set", "maybe", false).error,
            "a bit is ON or OFF (or 1 or 0, true or false), not \"maybe\"");
}

TEST(BridgeCommands, UpgradeIsRefusedUnlessTheServiceAllowsItWhateverThePayload) {
  for (const char* payload : {"upgrade", "{\"action\":\"upgrade\"}", "{"}) {
    const ParsedCommand parsed = ParseCommand("firmware/upgrade", payload, false);
    EXPECT_FALSE(parsed.ok);
    EXPECT_NE(parsed.error.find("[service] allow-upgrade = true"), std::string::npos)
        << parsed.error;
  }
}

}  // namespace
}  // namespace tolvard
