// SPDX-License-Identifier: MIT
// The history's writer behind the real hub: what a full queue drops, counted, and what it
// writes once it stops.
#include "history_recorder.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "history_reader.h"

namespace tolvard {
namespace {

using namespace std::chrono_literals;

TEST(HistoryRecorder, AFullQueueDropsAndCountsWhatComesAndKeepsWhatWaits) {
  char folder[] = "/tmp/tolvar-recorder-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  SnapshotHub hub({1});
  unitwatch::UnitSnapshot s;
  s.unit = 1;
  s.state = unitwatch::UnitState::Present;
  s.hasValues = true;
  hub.Publish(s);
  HistorySettings settings;
  settings.path = std::string(folder) + "/history.db";
  RecorderTuning tuning;
  tuning.queueDepth = 4;
  tuning.batchRows = 1000;     // never reached: the writer waits for its commit time
  tuning.commitEvery = 3600s;  // or for the stop
  {
    HistoryRecorder recorder(settings, hub, {}, tuning);
    recorder.Start();
    for (int i = 1; i <= 100; ++i) {
      s.din = static_cast<uint16_t>(i);
      hub.Publish(s);  // handed over at once, whether or not there is room
    }
    const RecorderStatus status = recorder.Status();
    // Got in: the queue's four, and what the writer took before it slept (four at most).
    EXPECT_GE(status.dropped, 101u - 8u);
    EXPECT_LE(status.dropped, 101u - 4u);
    EXPECT_EQ(status.written, 0u);
    recorder.Stop();
    const RecorderStatus after = recorder.Status();
    // What waited is written at the stop: the first sight's state and ports, and the rest.
    EXPECT_EQ(after.written, 1 + 1 + (100 - after.dropped)) << after.problem;
  }
  HistoryQuery query;
  query.units = {1};
  query.toUs = INT64_MAX / 2;
  query.kinds = KindChanges;
  const HistoryAnswer rows = HistoryReader(settings.path).Run(query, 1 << 20);
  ASSERT_TRUE(rows.ok) << rows.error;
  EXPECT_EQ(rows.result["events"][0]["din"], 0);  // where the unit stood at the start
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace tolvard
