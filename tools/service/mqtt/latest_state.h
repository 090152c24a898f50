// SPDX-License-Identifier: MIT
// The latest value of each state topic. A value is published when it differs from the one
// before; one the connection did not take stays marked and is offered again at the next flush.
// After a lost connection everything is forgotten, and the next values go out in full. So there is
// one entry per topic, never a queue, and a quiet board publishes nothing.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

namespace tolvard {

class LatestState {
 public:
  // Publishes one retained message; false when it was not taken.
  using Publisher = std::function<bool(const std::string& topic, const std::string& payload)>;

  explicit LatestState(Publisher publish) : publish_(std::move(publish)) {}

  // Records value (stamped with now when it changed) and publishes what is unsent.
  void Offer(const std::string& topic, const nlohmann::json& value);
  // The same for a bare word published as it is, without a time ("ON", "OFF").
  void OfferWord(const std::string& topic, const std::string& word);
  // Publishes what is still unsent.
  void Flush();
  // Forgets every value: for a lost connection, after which the broker may hold none of them
  // (one that restarted has lost what it retained) and the values held here grow old.
  void Forget();

 private:
  struct Entry {
    nlohmann::json value;
    std::string payload;
    bool sent = false;
  };
  void OfferLocked(const std::string& topic, const nlohmann::json& value, bool stamped);
  void FlushLocked();

  const Publisher publish_;
  std::mutex mutex_;
  std::map<std::string, Entry> entries_;
};

}  // namespace tolvard
