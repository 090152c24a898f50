// SPDX-License-Identifier: MIT
#include "snapshot_hub.h"

#include <algorithm>

namespace tolvard {

namespace {

bool SameCounters(const unitwatch::CounterSettings& a, const unitwatch::CounterSettings& b) {
  return a.running == b.running && a.edge == b.edge && a.debounce == b.debounce;
}

}  // namespace

bool SameView(const unitwatch::UnitSnapshot& a, const unitwatch::UnitSnapshot& b) {
  return a.unit == b.unit && a.state == b.state && a.openError == b.openError &&
         a.readResult == b.readResult && a.hasValues == b.hasValues && a.din == b.din &&
         a.dout == b.dout && a.counts[0] == b.counts[0] && a.counts[1] == b.counts[1] &&
         a.hasVersion == b.hasVersion && a.version == b.version && a.detail == b.detail &&
         a.defaultSet == b.defaultSet && SameCounters(a.counters[0], b.counters[0]) &&
         SameCounters(a.counters[1], b.counters[1]);
}

SnapshotHub::SnapshotHub(std::vector<int32_t> units) : units_(std::move(units)) {
  for (int32_t unit : units_) {
    counts_[unit] = 0;
    watching_[unit] = 0;
  }
}

bool SnapshotHub::Serves(int32_t unit) const {
  return std::find(units_.begin(), units_.end(), unit) != units_.end();
}

SnapshotHub::Token SnapshotHub::Subscribe(const std::vector<int32_t>& units, Listener listener,
                                          Demand demand) {
  std::vector<std::function<void()>> woken;
  Token token = 0;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    token = next_++;
    std::vector<int32_t> served;
    for (int32_t unit : units) {
      if (!Serves(unit) || std::find(served.begin(), served.end(), unit) != served.end()) continue;
      served.push_back(unit);
      const auto wake = wakes_.find(unit);
      const bool first = counts_[unit]++ == 0;
      const bool firstWatching = demand == Demand::Watching && watching_[unit]++ == 0;
      if ((first || firstWatching) && wake != wakes_.end() && wake->second) {
        woken.push_back(wake->second);
      }
    }
    subscribers_[token] = Subscriber{served, std::move(listener), demand};
  }
  for (const auto& wake : woken) wake();
  return token;
}

void SnapshotHub::Unsubscribe(Token token) {
  std::lock_guard<std::mutex> guard(mutex_);
  const auto found = subscribers_.find(token);
  if (found == subscribers_.end()) return;
  for (int32_t unit : found->second.units) {
    counts_[unit] -= 1;
    if (found->second.demand == Demand::Watching) watching_[unit] -= 1;
  }
  subscribers_.erase(found);
}

std::size_t SnapshotHub::Subscribers(int32_t unit) const {
  std::lock_guard<std::mutex> guard(mutex_);
  const auto found = counts_.find(unit);
  return found == counts_.end() ? 0 : found->second;
}

std::size_t SnapshotHub::Watching(int32_t unit) const {
  std::lock_guard<std::mutex> guard(mutex_);
  const auto found = watching_.find(unit);
  return found == watching_.end() ? 0 : found->second;
}

void SnapshotHub::OnDemand(int32_t unit, std::function<void()> wake) {
  std::lock_guard<std::mutex> guard(mutex_);
  wakes_[unit] = std::move(wake);
}

void SnapshotHub::Publish(const unitwatch::UnitSnapshot& snapshot) {
  std::lock_guard<std::mutex> guard(mutex_);
  const auto last = latest_.find(snapshot.unit);
  const bool changed = last == latest_.end() || !SameView(last->second, snapshot);
  latest_[snapshot.unit] = snapshot;
  if (!changed) return;
  for (const auto& entry : subscribers_) {
    const Subscriber& subscriber = entry.second;
    if (std::find(subscriber.units.begin(), subscriber.units.end(), snapshot.unit) !=
        subscriber.units.end()) {
      subscriber.listener(snapshot);
    }
  }
}

std::optional<unitwatch::UnitSnapshot> SnapshotHub::Latest(int32_t unit) const {
  std::lock_guard<std::mutex> guard(mutex_);
  const auto found = latest_.find(unit);
  if (found == latest_.end()) return std::nullopt;
  return found->second;
}

}  // namespace tolvard
