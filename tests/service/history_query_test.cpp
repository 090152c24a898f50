// SPDX-License-Identifier: MIT
// What the history is asked in words: the [history] section, where the store goes, the times
// a query names, and each bad window or filter refused with what is wrong.
#include "history_query.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "history_time.h"
#include "service_config.h"

namespace tolvard {
namespace {

using nlohmann::json;

constexpr int64_t Second = 1000000;

TEST(HistoryConfig, EveryKeySetsItsSettingAndEachFaultIsNamed) {
  Config config;
  std::vector<ConfigFault> faults;
  ASSERT_TRUE(
      ParseConfig("[history]\nenabled = true\npath = \"/srv/h.db\"\nkeep-days = 7\n"
                  "max-mb = 5\ncounter-period = 2\n",
                  "t.conf", config, faults));
  EXPECT_TRUE(config.history.enabled);
  EXPECT_EQ(config.history.path, "/srv/h.db");
  EXPECT_EQ(config.history.keepDays, 7);
  EXPECT_EQ(config.history.maxMb, 5);
  EXPECT_EQ(config.history.counterPeriod.count(), 2);
  EXPECT_FALSE(Config{}.history.enabled);  // off unless asked for

  const std::pair<const char*, const char*> cases[] = {
      {"[history]\npath = \"h.db\"\n", "t.conf:2: path must be the absolute path of a file"},
      {"[history]\npath = \"/var/lib/\"\n", "t.conf:2: path must be the absolute path of a file"},
      {"[history]\nkeep-days = 0\n", "t.conf:2: keep-days must be from 1 to 36500"},
      {"[history]\nmax-mb = 0\n", "t.conf:2: max-mb must be from 1 to 1048576"},
      {"[history]\ncounter-period = 0\n", "t.conf:2: counter-period must be from 1 to 86400"},
      {"[history]\nenabled = \"yes\"\n", "t.conf:2: enabled must be true or false"},
      {"[history]\nsize = 3\n", "t.conf:2: unknown key size in [history]"},
  };
  for (const auto& c : cases) {
    Config untouched;
    faults.clear();
    EXPECT_FALSE(ParseConfig(c.first, "t.conf", untouched, faults)) << c.first;
    ASSERT_EQ(faults.size(), 1u) << c.first;
    EXPECT_EQ(faults[0].Text(), c.second);
  }
}

TEST(HistoryConfig, TheStoreGoesToTheStateFolderOfWhoeverRunsTheService) {
  unsetenv("STATE_DIRECTORY");
  unsetenv("XDG_STATE_HOME");
  setenv("HOME", "/home/ann", 1);
  const std::string own =
      geteuid() == 0 ? "/var/lib/tolvar/history.db" : "/home/ann/.local/state/tolvar/history.db";
  EXPECT_EQ(DefaultHistoryPath(), own);
  if (geteuid() != 0) {
    setenv("XDG_STATE_HOME", "/home/ann/state", 1);
    EXPECT_EQ(DefaultHistoryPath(), "/home/ann/state/tolvar/history.db");
  }
  // The system service's StateDirectory wins over both.
  setenv("STATE_DIRECTORY", "/var/lib/tolvar:/var/lib/other", 1);
  EXPECT_EQ(DefaultHistoryPath(), "/var/lib/tolvar/history.db");
  HistorySettings settings;
  settings.path = "/srv/h.db";
  EXPECT_EQ(HistoryPath(settings), "/srv/h.db");
  unsetenv("STATE_DIRECTORY");
  unsetenv("XDG_STATE_HOME");
}

TEST(HistoryTime, TextsReadAndWritten) {
  const int64_t now = 1797634976000000;  // 2026-12-18T23:02:56Z
  const std::pair<const char*, int64_t> good[] = {
      {"now", now},
      {"-90s", now - 90 * Second},
      {"-10m", now - 600 * Second},
      {"-2h", now - 7200 * Second},
      {"-7d", now - 7 * 86400 * Second},
      {"2026-12-18T23:02:56Z", now},
      {"2026-12-18 23:02:56z", now},
      {"2026-12-18T23:02Z", now - 56 * Second},
      {"2026-12-18T23:02:56.5Z", now + Second / 2},
      {"2026-12-18T23:02:56.000123Z", now + 123},
      {"2026-12-19T00:02:56+01:00", now},
      {"2026-12-18T18:02:56-0500", now},
      {"1970-01-01T00:00:00Z", 0},
  };
  for (const auto& c : good) {
    int64_t us = -1;
    std::string error;
    EXPECT_TRUE(ParseTime(c.first, now, us, error)) << c.first << ": " << error;
    EXPECT_EQ(us, c.second) << c.first;
  }
  const std::pair<const char*, const char*> bad[] = {
      {"", "is not a time"},
      {"yesterday", "is not a time"},
      {"-10", "is not a time"},
      {"-10y", "is not a time"},
      {"-m", "is not a time"},
      {"-9999999999d", "goes back too far"},
      {"2026-12-18T23:02:56", "names no zone: add Z for UTC or an offset such as +01:00"},
      {"2026-12-18", "is not a time"},
      {"2026-02-30T00:00:00Z", "is no such time"},
      {"2025-02-29T00:00:00Z", "is no such time"},
      {"2026-12-18T24:00:00Z", "is no such time"},
      {"1969-12-31T23:59:59Z", "is no such time"},
      {"2026-12-18T23:02:56.1234567Z", "at most six digits"},
      {"2026-12-18T23:02:56Zjunk", "is not a time"},
      {"2026-12-18T23:02:56+1", "is not a time"},
  };
  for (const auto& c : bad) {
    int64_t us = 0;
    std::string error;
    EXPECT_FALSE(ParseTime(c.first, now, us, error)) << c.first;
    EXPECT_NE(error.find(c.second), std::string::npos) << c.first << ": " << error;
  }
  EXPECT_EQ(TimeText(now + 42), "2026-12-18T23:02:56.000042Z");
  EXPECT_EQ(TimeText(0), "1970-01-01T00:00:00.000000Z");
}

TEST(HistoryQuery, FieldsRead) {
  const int64_t now = 1797634976000000;
  HistoryQuery q;
  std::string error;
  ASSERT_TRUE(ParseHistoryQuery(json::parse(R"({"op":"history"})"), {1, 2}, now, q, error));
  EXPECT_EQ(q.fromUs, now - 3600 * Second);  // the last hour by default
  EXPECT_EQ(q.toUs, now);
  EXPECT_EQ(q.units, (std::vector<int32_t>{1, 2}));
  EXPECT_EQ(q.kinds, static_cast<unsigned>(KindAll));
  EXPECT_FALSE(q.bitsGiven);
  EXPECT_EQ(q.limit, 1000u);

  ASSERT_TRUE(ParseHistoryQuery(
      json::parse(R"({"from":"-10m","to":1797634975000000,"unit":2,"kinds":["changes","states"],
                      "din":[5,15],"limit":20,"cursor":"1797634970000000.42"})"),
      {1, 2}, now, q, error))
      << error;
  EXPECT_EQ(q.fromUs, now - 600 * Second);
  EXPECT_EQ(q.toUs, now - Second);
  EXPECT_EQ(q.units, std::vector<int32_t>{2});
  EXPECT_EQ(q.kinds, static_cast<unsigned>(KindChanges | KindStates));
  EXPECT_TRUE(q.bitsGiven);
  EXPECT_EQ(q.dinBits, 0x8020);
  EXPECT_EQ(q.doutBits, 0);  // the outputs were not named: none of their bits matter
  EXPECT_EQ(q.limit, 20u);
  ASSERT_TRUE(q.hasCursor);
  EXPECT_EQ(q.after.timeUs, 1797634970000000);
  EXPECT_EQ(q.after.id, 42);
  EXPECT_EQ(CursorText(q.after), "1797634970000000.42");

  ASSERT_TRUE(ParseHistoryQuery(json::parse(R"({"points":500,"dout":[0]})"), {1}, now, q, error));
  EXPECT_EQ(q.points, 500u);
  EXPECT_EQ(q.dinBits, 0);
  EXPECT_EQ(q.doutBits, 1);
}

TEST(HistoryQuery, EachBadWindowOrFilterSaysWhatIsWrong) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"from":"-1x"})", "from: '-1x' is not a time"},
      {R"({"to":"2026-12-18T10:00:00"})", "to: '2026-12-18T10:00:00' names no zone"},
      {R"({"from":true})", "from must be a time as text"},
      {R"({"from":-5})", "from must not be before 1970"},
      {R"({"from":"-1m","to":"-2m"})", "the window is empty: from ("},
      {R"({"from":"now","to":"now"})", "the window is empty"},
      {R"({"unit":3})", "unit must be a unit served: 1 or 2"},
      {R"({"unit":"1"})", "unit must be a unit served"},
      {R"({"kinds":[]})", "kinds must be a list of changes, counters, commands, states"},
      {R"({"kinds":["changes","edges"]})",
       "kinds must be a list of changes, counters, "
       "commands, states, not edges"},
      {R"({"kinds":"changes"})", "kinds must be a list"},
      {R"({"din":[16]})", "din must be a list of bits 0..15, such as [0, 5]"},
      {R"({"din":[]})", "din must be a list of bits 0..15"},
      {R"({"dout":[8]})", "dout must be a list of bits 0..7"},
      {R"({"dout":["1"]})", "dout must be a list of bits 0..7"},
      {R"({"limit":0})", "limit must be a whole number from 1 to 10000"},
      {R"({"limit":10001})", "limit must be a whole number from 1 to 10000"},
      {R"({"points":0})", "points must be a whole number from 1 to 10000"},
      {R"({"cursor":"abc"})", "cursor must be the \"next\" of an earlier answer"},
      {R"({"cursor":"12."})", "cursor must be the \"next\" of an earlier answer"},
      {R"({"cursor":17})", "cursor must be the \"next\" of an earlier answer"},
      {R"({"points":10,"limit":5})", "points draws the whole window: it takes no limit or cursor"},
  };
  for (const auto& c : cases) {
    HistoryQuery q;
    std::string error;
    EXPECT_FALSE(ParseHistoryQuery(json::parse(c.first), {1, 2}, 1797634976000000, q, error))
        << c.first;
    EXPECT_NE(error.find(c.second), std::string::npos) << c.first << ": " << error;
  }
}

}  // namespace
}  // namespace tolvard
