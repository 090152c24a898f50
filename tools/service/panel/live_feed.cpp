// SPDX-License-Identifier: MIT
#include "live_feed.h"

namespace panel {

LiveFeed::LiveFeed(tolvard::SnapshotHub& hub, Frame frame, std::size_t mostListeners,
                   std::size_t mostPerAddress)
    : hub_(hub),
      frame_(std::move(frame)),
      mostListeners_(mostListeners),
      mostPerAddress_(mostPerAddress) {}

LiveFeed::~LiveFeed() {
  Stop();
  std::lock_guard<std::mutex> places(placesMutex_);
  if (subscribed_) hub_.Unsubscribe(token_);
  subscribed_ = false;
}

void LiveFeed::Stop() {
  std::lock_guard<std::mutex> guard(mutex_);
  stopping_ = true;
  changed_.notify_all();
}

bool LiveFeed::Stopped() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return stopping_;
}

void LiveFeed::Heard(const unitwatch::UnitSnapshot& snapshot) {
  std::lock_guard<std::mutex> guard(mutex_);
  latest_[snapshot.unit] = snapshot;
  ++changes_;
  changed_.notify_all();
}

std::shared_ptr<LiveFeed::Listener> LiveFeed::Listen(const std::string& address) {
  std::lock_guard<std::mutex> places(placesMutex_);
  if (Stopped() || listeners_ >= mostListeners_) return nullptr;
  std::size_t& mine = perAddress_[address];
  if (mine >= mostPerAddress_) {
    if (mine == 0) perAddress_.erase(address);
    return nullptr;
  }
  ++mine;
  ++listeners_;
  if (!subscribed_) {
    token_ = hub_.Subscribe(hub_.Units(), [this](const unitwatch::UnitSnapshot& s) { Heard(s); });
    subscribed_ = true;
    // Where each unit stands now, unless a change heard since subscribing says it already.
    for (int32_t unit : hub_.Units()) {
      std::optional<unitwatch::UnitSnapshot> latest = hub_.Latest(unit);
      if (!latest) continue;
      std::lock_guard<std::mutex> guard(mutex_);
      latest_.emplace(unit, *latest);
    }
    std::lock_guard<std::mutex> guard(mutex_);
    ++changes_;
  }
  return std::make_shared<Listener>(*this, address);
}

void LiveFeed::Leave(const std::string& address) {
  std::lock_guard<std::mutex> places(placesMutex_);
  --listeners_;
  auto mine = perAddress_.find(address);
  if (mine != perAddress_.end() && --mine->second == 0) perAddress_.erase(mine);
  if (listeners_ == 0 && subscribed_) {
    // Nobody listens: the owners may stop reading for the panel's sake.
    hub_.Unsubscribe(token_);
    subscribed_ = false;
    std::lock_guard<std::mutex> guard(mutex_);
    latest_.clear();
  }
}

LiveFeed::Listener::~Listener() { feed_.Leave(address_); }

bool LiveFeed::Listener::Next(std::string& frame, std::chrono::milliseconds bound) {
  std::vector<unitwatch::UnitSnapshot> units;
  {
    std::unique_lock<std::mutex> guard(feed_.mutex_);
    feed_.changed_.wait_for(guard, bound,
                            [&] { return feed_.stopping_ || feed_.changes_ > seen_; });
    if (feed_.stopping_ || feed_.changes_ <= seen_) return false;
    seen_ = feed_.changes_;
    for (int32_t unit : feed_.hub_.Units()) {
      const auto found = feed_.latest_.find(unit);
      if (found != feed_.latest_.end()) units.push_back(found->second);
    }
  }
  // Made outside the lock, which a unit's poller takes for each change.
  frame = feed_.frame_(units);
  return true;
}

}  // namespace panel
