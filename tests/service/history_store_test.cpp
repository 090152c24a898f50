// SPDX-License-Identifier: MIT
// The history's rows: what the units' sights and commands make of them, the store that keeps
// them within their bounds, and the reader's pages and drawings of them, on real SQLite files.
#include "history_store.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>

#include "history_decimate.h"
#include "history_reader.h"

namespace tolvard {
namespace {

using nlohmann::json;

constexpr int64_t Start = 1797634976000000;  // 2026-12-18T23:02:56Z
constexpr int64_t Ms = 1000;

class HistoryFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char folder[] = "/tmp/tolvar-history-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    folder_ = folder;
    path_ = folder_ + "/inner/history.db";  // a folder the store makes itself
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  static Event Change(int64_t timeUs, int32_t unit, uint16_t din, uint16_t changed) {
    Event e;
    e.timeUs = timeUs;
    e.unit = unit;
    e.din = din;
    e.dinChanged = changed;
    return e;
  }

  HistoryAnswer Ask(const std::string& request, std::size_t budget = 1 << 20) {
    HistoryQuery query;
    std::string error;
    EXPECT_TRUE(ParseHistoryQuery(json::parse(request), {1, 2}, Start + 3600000 * Ms, query, error))
        << error;
    return HistoryReader(path_).Run(query, budget);
  }

  std::string folder_;
  std::string path_;
};

TEST(HistoryEvents, SightsAndCommandsMadeIntoRows) {
  EventMaker maker;
  std::vector<Event> rows;
  UnitSeen seen;
  seen.unit = 1;
  seen.state = unitwatch::UnitState::Present;
  seen.hasValues = true;
  seen.din = 0x0001;
  maker.Unit(1, seen, rows);  // the first sight: its state and its ports, no bit changed yet
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].kind, EventKind::State);
  EXPECT_EQ(rows[0].state, "present");
  EXPECT_EQ(rows[1].kind, EventKind::Change);
  EXPECT_EQ(rows[1].dinChanged, 0);

  rows.clear();
  seen.counts[0] = 5;  // a count alone moves no port
  maker.Unit(2, seen, rows);
  EXPECT_TRUE(rows.empty());
  seen.din = 0x0021;
  seen.dout = 0x80;
  maker.Unit(3, seen, rows);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].dinChanged, 0x0020);
  EXPECT_EQ(rows[0].doutChanged, 0x80);

  // Lost and back: a state row each way; the ports compare with what was last recorded.
  rows.clear();
  UnitSeen lost = seen;
  lost.state = unitwatch::UnitState::NotFound;
  lost.hasValues = false;
  lost.openError = 2;
  maker.Unit(4, lost, rows);
  seen.din = 0x0020;
  maker.Unit(5, seen, rows);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].state, "not-found");
  EXPECT_EQ(rows[0].openError, 2);
  EXPECT_EQ(rows[1].state, "present");
  EXPECT_EQ(rows[2].dinChanged, 0x0001);

  // Counters: sampled when they moved since the last sample only.
  rows.clear();
  maker.SampleCounters(6, rows);
  maker.SampleCounters(7, rows);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].counts[0], 5);

  rows.clear();
  Command command;
  command.kind = CommandKind::SetDoutBit;
  command.bit = 3;
  command.on = true;
  command.from = CommandFrom{"local", "uid 1000 pid 7"};
  unitwatch::CommandOutcome outcome;
  outcome.sent = true;
  outcome.result = ResultCommError;
  maker.Applied(8, 1, command, outcome, rows);
  command.kind = CommandKind::Read;
  maker.Applied(9, 1, command, outcome, rows);  // a reading is no command
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].command, "set-dout-bit");
  EXPECT_EQ(rows[0].argument, "bit 3 on");
  EXPECT_EQ(rows[0].from.client, "uid 1000 pid 7");
  EXPECT_EQ(rows[0].outcome, "board-failed");
}

TEST_F(HistoryFile, PagesFollowEachOtherWithoutGapOrRepeat) {
  HistoryStore store;
  std::string error;
  ASSERT_TRUE(store.Open(path_, 1 << 30, error)) << error;
  std::vector<Event> rows;
  for (int i = 0; i < 2500; ++i) {
    // Two rows share each time, so a page may end between rows of one microsecond.
    rows.push_back(Change(Start + (i / 2) * Ms, 1 + i % 2, static_cast<uint16_t>(i),
                          static_cast<uint16_t>(i % 16 == 0 ? 0x0008 : 0x0001)));
  }
  ASSERT_TRUE(store.Append(rows, error)) << error;

  std::vector<int64_t> seen;
  std::string cursor;
  for (int page = 0; page < 10; ++page) {
    const HistoryAnswer a = Ask(R"({"from":"2026-12-18T23:00:00Z","limit":700)" +
                                (cursor.empty() ? "" : ",\"cursor\":\"" + cursor + "\"") + "}");
    ASSERT_TRUE(a.ok) << a.error;
    for (const json& row : a.result["events"]) seen.push_back(row["din"].get<int64_t>());
    if (a.result["next"].is_null()) break;
    cursor = a.result["next"].get<std::string>();
  }
  ASSERT_EQ(seen.size(), 2500u);
  for (int i = 0; i < 2500; ++i) EXPECT_EQ(seen[static_cast<std::size_t>(i)], i);

  // A bit filter keeps the rows in which that bit moved; a unit keeps its own.
  HistoryAnswer a = Ask(R"({"from":"2026-12-18T23:00:00Z","din":[3],"unit":1,"limit":10000})");
  ASSERT_TRUE(a.ok) << a.error;
  EXPECT_EQ(a.result["events"].size(), 157u);  // i = 0, 16, 32, ... below 2500
  for (const json& row : a.result["events"]) EXPECT_EQ(row["din"].get<int64_t>() % 16, 0);

  // An answer stays within its budget in bytes, and goes on from where it stopped.
  HistoryQuery query;
  ASSERT_TRUE(ParseHistoryQuery(json::parse(R"({"from":"2026-12-18T23:00:00Z"})"), {1, 2},
                                Start + 3600000 * Ms, query, error));
  a = HistoryReader(path_).Run(query, 4096);
  ASSERT_TRUE(a.ok) << a.error;
  EXPECT_LE(a.result["events"].dump().size(), 4096u);
  EXPECT_GT(a.result["events"].size(), 5u);
  EXPECT_TRUE(a.result["next"].is_string());
}

TEST_F(HistoryFile, SizeAndAgeBoundsRemoveTheOldestFirst) {
  HistoryStore store;
  std::string error;
  const int64_t bound = 1 << 20;
  ASSERT_TRUE(store.Open(path_, bound, error)) << error;
  int64_t next = 0;
  for (int batch = 0; batch < 40; ++batch) {
    std::vector<Event> rows;
    for (int i = 0; i < 2000; ++i, ++next) {
      rows.push_back(Change(Start + next * Ms, 1, static_cast<uint16_t>(next), 1));
    }
    ASSERT_TRUE(store.Append(rows, error)) << error;
    ASSERT_TRUE(store.KeepWithin(bound, error)) << error;
    EXPECT_LE(store.UsedBytes(), bound);
  }
  store.Close();  // the last checkpoint: the file alone holds everything
  struct stat st {};
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_LE(st.st_size, bound);
  EXPECT_GT(st.st_size, bound / 2);
  const HistoryAnswer a = Ask(R"({"from":"2026-12-18T23:00:00Z","limit":1})");
  ASSERT_TRUE(a.ok) << a.error;
  const int64_t oldest = a.result["events"][0]["timeUs"].get<int64_t>();
  EXPECT_GT(oldest, Start);  // the first rows went
  const HistoryAnswer last = Ask(R"({"from":"2026-12-18T23:04:15Z","limit":10000})");
  ASSERT_TRUE(last.ok) << last.error;
  ASSERT_FALSE(last.result["events"].empty());
  EXPECT_EQ(last.result["events"].back()["timeUs"], Start + (next - 1) * Ms);  // the newest stay

  // By age: what is older than the bound goes, in chunks, and nothing newer.
  ASSERT_TRUE(store.Open(path_, bound, error)) << error;
  const int64_t rows = store.Rows();
  int64_t removed = 0;
  int64_t chunk = 0;
  while ((chunk = store.RemoveOlder(oldest + 1000 * Ms, error)) > 0) removed += chunk;
  ASSERT_EQ(chunk, 0) << error;
  EXPECT_EQ(removed, 1000);
  EXPECT_EQ(store.Rows(), rows - 1000);
}

TEST_F(HistoryFile, AFileOfAnotherLayoutIsLeftAlone) {
  std::filesystem::create_directories(folder_ + "/inner");
  {
    Database db;
    std::string error;
    ASSERT_TRUE(db.Open(path_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, error));
    ASSERT_TRUE(db.Exec("CREATE TABLE t (x); PRAGMA user_version = 7;", error));
  }
  HistoryStore store;
  std::string error;
  EXPECT_FALSE(store.Open(path_, 1 << 20, error));
  EXPECT_EQ(error, path_ + ": not a history of this service's layout (7); left as it is");

  // Nothing recorded yet: no file, or a file without its table, is an empty answer.
  HistoryQuery query;
  query.units = {1};
  query.toUs = 1;
  HistoryAnswer empty = HistoryReader(folder_ + "/none.db").Run(query, 1000);
  ASSERT_TRUE(empty.ok) << empty.error;
  EXPECT_EQ(empty.result["events"], json::array());
  {
    Database db;
    ASSERT_TRUE(db.Open(folder_ + "/bare.db", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, error));
  }
  query.points = 4;
  empty = HistoryReader(folder_ + "/bare.db").Run(query, 100000);
  ASSERT_TRUE(empty.ok) << empty.error;
  EXPECT_EQ(empty.result["lanes"].size(), 28u);
}

TEST(HistoryDrawing, EveryEdgeShowsInAtMostTheBucketsAsked) {
  HistoryQuery query;
  query.fromUs = Start;
  query.toUs = Start + 1000 * Ms;  // ten buckets of 100 ms
  query.units = {1};
  query.points = 10;
  query.dinBits = 0x0001;
  query.doutBits = 0;
  query.kinds = KindChanges | KindCounters | KindCommands;
  Decimator drawing(query);
  Event before;
  before.unit = 1;
  before.kind = EventKind::Change;
  before.din = 1;
  drawing.Before(before);
  auto change = [](int64_t at, uint16_t din) {
    Event e;
    e.timeUs = Start + at * Ms;
    e.unit = 1;
    e.din = din;
    return e;
  };
  drawing.Add(change(10, 1));   // no edge: the value it came in with
  drawing.Add(change(120, 0));  // a flicker inside bucket 1
  drawing.Add(change(130, 1));
  for (int i = 0; i < 50; ++i) drawing.Add(change(500 + i, static_cast<uint16_t>(i % 2 == 0)));
  Event counts;
  counts.kind = EventKind::Counters;
  counts.unit = 1;
  for (int32_t value : {4, 9, 2}) {
    counts.timeUs = Start + (700 + value) * Ms;
    counts.counts[0] = value;
    drawing.Add(counts);
  }
  Event command;
  command.kind = EventKind::Command;
  command.unit = 1;
  command.timeUs = Start + 950 * Ms;
  command.outcome = "board-failed";
  drawing.Add(command);
  drawing.Add(Event{});  // another unit's row is no lane's

  const json result = drawing.Result();
  EXPECT_EQ(result["bucketUs"], 100 * Ms);
  const json& lanes = result["lanes"];
  ASSERT_EQ(lanes.size(), 4u);  // din 0, counters 0 and 1, commands
  EXPECT_EQ(lanes[0]["lane"], "din");
  EXPECT_EQ(lanes[0]["initial"], 1);
  // Bucket 1: came in 1, left 1, two edges; bucket 5: fifty changes in one point.
  EXPECT_EQ(lanes[0]["buckets"], json::parse("[[1,1,1,2],[5,1,0,49]]"));
  EXPECT_EQ(lanes[1]["lane"], "counter");
  EXPECT_EQ(lanes[1]["initial"], nullptr);
  EXPECT_EQ(lanes[1]["buckets"], json::parse("[[7,null,2,2,9]]"));
  EXPECT_EQ(lanes[2]["buckets"], json::parse("[[7,null,0,0,0]]"));  // only become known
  EXPECT_EQ(lanes[3]["buckets"], json::parse("[[9,1,1]]"));
  for (const json& lane : lanes) EXPECT_LE(lane["buckets"].size(), query.points);
}

}  // namespace
}  // namespace tolvard
