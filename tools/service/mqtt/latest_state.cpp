// SPDX-License-Identifier: MIT
#include "latest_state.h"

#include "bridge_payloads.h"
#include "time_text.h"

namespace tolvard {

void LatestState::Offer(const std::string& topic, const nlohmann::json& value) {
  std::lock_guard<std::mutex> lock(mutex_);
  OfferLocked(topic, value, true);
}

void LatestState::OfferWord(const std::string& topic, const std::string& word) {
  std::lock_guard<std::mutex> lock(mutex_);
  OfferLocked(topic, word, false);
}

void LatestState::OfferLocked(const std::string& topic, const nlohmann::json& value, bool stamped) {
  Entry& entry = entries_[topic];
  if (entry.payload.empty() || entry.value != value) {
    entry.value = value;
    entry.payload = stamped ? Stamped(value, UtcTimestamp()) : value.get<std::string>();
    entry.sent = false;
  }
  FlushLocked();
}

void LatestState::Flush() {
  std::lock_guard<std::mutex> lock(mutex_);
  FlushLocked();
}

void LatestState::Forget() {
  std::lock_guard<std::mutex> lock(mutex_);
  entries_.clear();
}

void LatestState::FlushLocked() {
  for (auto& entry : entries_) {
    if (entry.second.sent) continue;
    if (!publish_(entry.first, entry.second.payload)) return;  // the rest waits for the next flush
    entry.second.sent = true;
  }
}

}  // namespace tolvard
