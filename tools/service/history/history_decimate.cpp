// SPDX-License-Identifier: MIT
#include "history_decimate.h"

#include <algorithm>

#include "history_time.h"

namespace tolvard {

using nlohmann::json;

Decimator::Decimator(const HistoryQuery& query) : query_(query) {
  const int64_t span = query.toUs - query.fromUs;
  const auto points = static_cast<int64_t>(std::max<std::size_t>(query.points, 1));
  bucketUs_ = std::max<int64_t>(1, (span + points - 1) / points);
  for (int32_t unit : query.units) {
    auto add = [&](LaneKind kind, int number) {
      unitLanes_[unit].push_back(lanes_.size());
      Lane lane;
      lane.kind = kind;
      lane.unit = unit;
      lane.number = number;
      lanes_.push_back(lane);
    };
    if (query.kinds & KindChanges) {
      for (int bit = 0; bit < 16; ++bit) {
        if ((query.dinBits >> bit) & 1U) add(LaneKind::Din, bit);
      }
      for (int bit = 0; bit < 8; ++bit) {
        if ((query.doutBits >> bit) & 1U) add(LaneKind::Dout, bit);
      }
    }
    if (query.kinds & KindCounters) {
      add(LaneKind::Counter, 0);
      add(LaneKind::Counter, 1);
    }
    if (query.kinds & KindStates) add(LaneKind::State, 0);
    if (query.kinds & KindCommands) add(LaneKind::Commands, 0);
  }
}

int64_t Decimator::BucketOf(int64_t timeUs) const { return (timeUs - query_.fromUs) / bucketUs_; }

int64_t Decimator::LaneBucket(const Lane& lane, int64_t timeUs) const {
  // A row out of time order (the wall clock set back) joins the lane's latest bucket, so the
  // buckets stay in order.
  const int64_t index = BucketOf(timeUs);
  return lane.buckets.empty() ? index : std::max(index, lane.buckets.back().index);
}

int64_t Decimator::StateNumber(const std::string& name) {
  const auto found = std::find(stateNames_.begin(), stateNames_.end(), name);
  if (found != stateNames_.end()) return found - stateNames_.begin();
  stateNames_.push_back(name);
  return static_cast<int64_t>(stateNames_.size() - 1);
}

void Decimator::Start(Lane& lane, int64_t value) {
  lane.known = lane.initialKnown = true;
  lane.initial = lane.value = value;
}

void Decimator::Set(Lane& lane, int64_t timeUs, int64_t value) {
  if (lane.known && lane.value == value) return;
  const int64_t index = LaneBucket(lane, timeUs);
  if (lane.buckets.empty() || lane.buckets.back().index != index) {
    Bucket bucket;
    bucket.index = index;
    bucket.firstKnown = lane.known;
    bucket.first = lane.value;
    bucket.low = bucket.high = lane.known ? lane.value : value;
    lane.buckets.push_back(bucket);
  }
  Bucket& bucket = lane.buckets.back();
  // The first sight of a lane's value is no edge: it only becomes known.
  if (lane.known) bucket.edges += 1;
  bucket.last = value;
  bucket.low = std::min(bucket.low, value);
  bucket.high = std::max(bucket.high, value);
  lane.known = true;
  lane.value = value;
}

void Decimator::Before(const Event& e) {
  const auto found = unitLanes_.find(e.unit);
  if (found == unitLanes_.end()) return;
  for (std::size_t i : found->second) {
    Lane& lane = lanes_[i];
    if (e.kind == EventKind::Change && lane.kind == LaneKind::Din) {
      Start(lane, (e.din >> lane.number) & 1);
    } else if (e.kind == EventKind::Change && lane.kind == LaneKind::Dout) {
      Start(lane, (e.dout >> lane.number) & 1);
    } else if (e.kind == EventKind::Counters && lane.kind == LaneKind::Counter) {
      Start(lane, e.counts[lane.number]);
    } else if (e.kind == EventKind::State && lane.kind == LaneKind::State) {
      Start(lane, StateNumber(e.state));
    }
  }
}

void Decimator::Add(const Event& e) {
  const auto found = unitLanes_.find(e.unit);
  if (found == unitLanes_.end()) return;
  for (std::size_t i : found->second) {
    Lane& lane = lanes_[i];
    switch (lane.kind) {
      case LaneKind::Din:
        if (e.kind == EventKind::Change) Set(lane, e.timeUs, (e.din >> lane.number) & 1);
        break;
      case LaneKind::Dout:
        if (e.kind == EventKind::Change) Set(lane, e.timeUs, (e.dout >> lane.number) & 1);
        break;
      case LaneKind::Counter:
        if (e.kind == EventKind::Counters) Set(lane, e.timeUs, e.counts[lane.number]);
        break;
      case LaneKind::State:
        if (e.kind == EventKind::State) Set(lane, e.timeUs, StateNumber(e.state));
        break;
      case LaneKind::Commands:
        if (e.kind == EventKind::Command) {
          const int64_t index = LaneBucket(lane, e.timeUs);
          if (lane.buckets.empty() || lane.buckets.back().index != index) {
            Bucket bucket;
            bucket.index = index;
            lane.buckets.push_back(bucket);
          }
          lane.buckets.back().edges += 1;
          if (e.outcome != "ok") lane.buckets.back().failed += 1;
        }
        break;
    }
  }
}

json Decimator::Result() const {
  json lanes = json::array();
  for (const Lane& lane : lanes_) {
    const bool state = lane.kind == LaneKind::State;
    auto value = [&](bool known, int64_t v) {
      if (!known) return json(nullptr);
      return state ? json(stateNames_[static_cast<std::size_t>(v)]) : json(v);
    };
    json buckets = json::array();
    for (const Bucket& b : lane.buckets) {
      switch (lane.kind) {
        case LaneKind::Commands:
          buckets.push_back({b.index, b.edges, b.failed});
          break;
        case LaneKind::Counter:
          buckets.push_back({b.index, value(b.firstKnown, b.first), b.last, b.low, b.high});
          break;
        default:
          buckets.push_back({b.index, value(b.firstKnown, b.first), value(true, b.last), b.edges});
          break;
      }
    }
    json entry = {{"unit", lane.unit}};
    switch (lane.kind) {
      case LaneKind::Din:
        entry["lane"] = "din";
        entry["bit"] = lane.number;
        break;
      case LaneKind::Dout:
        entry["lane"] = "dout";
        entry["bit"] = lane.number;
        break;
      case LaneKind::Counter:
        entry["lane"] = "counter";
        entry["counter"] = lane.number;
        break;
      case LaneKind::State:
        entry["lane"] = "state";
        break;
      case LaneKind::Commands:
        entry["lane"] = "commands";
        break;
    }
    if (lane.kind != LaneKind::Commands) {
      entry["initial"] = value(lane.initialKnown, lane.initial);
    }
    entry["buckets"] = buckets;
    lanes.push_back(entry);
  }
  return {{"from", TimeText(query_.fromUs)},
          {"to", TimeText(query_.toUs)},
          {"points", query_.points},
          {"bucketUs", bucketUs_},
          {"lanes", lanes}};
}

}  // namespace tolvard
