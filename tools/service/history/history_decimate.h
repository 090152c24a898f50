// SPDX-License-Identifier: MIT
// A window of the history thinned for drawing: the window cut into at most N buckets, and for
// each lane (an input or output bit, a counter, the unit's state, its commands) only the
// buckets in which it changed, each with the value it came in with, the value it left with and
// how often it changed. A flicker inside one bucket still shows, as a bucket whose first and
// last are alike and whose edges are two.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "history_events.h"
#include "history_query.h"

namespace tolvard {

class Decimator {
 public:
  explicit Decimator(const HistoryQuery& query);
  // The unit's last row of a kind before the window: where its lanes start.
  void Before(const Event& event);
  // Each row of the window, in time order.
  void Add(const Event& event);
  nlohmann::json Result() const;

 private:
  struct Bucket {
    int64_t index = 0;
    bool firstKnown = false;
    int64_t first = 0;
    int64_t last = 0;
    int64_t edges = 0;  // commands: how many
    int64_t low = 0;    // counters: the least and the most seen in the bucket
    int64_t high = 0;
    int64_t failed = 0;  // commands: how many did not come out ok
  };
  enum class LaneKind { Din, Dout, Counter, State, Commands };
  struct Lane {
    LaneKind kind = LaneKind::Din;
    int32_t unit = 0;
    int number = 0;  // the bit or the counter
    bool known = false;
    bool initialKnown = false;
    int64_t initial = 0;
    int64_t value = 0;
    std::vector<Bucket> buckets;
  };
  int64_t BucketOf(int64_t timeUs) const;
  int64_t LaneBucket(const Lane& lane, int64_t timeUs) const;
  void Set(Lane& lane, int64_t timeUs, int64_t value);
  void Start(Lane& lane, int64_t value);
  int64_t StateNumber(const std::string& name);

  const HistoryQuery query_;
  int64_t bucketUs_ = 1;
  std::vector<Lane> lanes_;
  std::map<int32_t, std::vector<std::size_t>> unitLanes_;  // each unit's lanes in lanes_
  std::vector<std::string> stateNames_;                    // a state lane's values index this
};

}  // namespace tolvard
