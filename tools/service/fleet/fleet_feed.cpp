// SPDX-License-Identifier: MIT
#include "fleet_feed.h"

namespace fleet {

std::shared_ptr<FleetFeed::Listener> FleetFeed::Listen(const std::string& address) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (state_.Stopped() || listeners_ >= mostListeners_) return nullptr;
  std::size_t& mine = perAddress_[address];
  if (mine >= mostPerAddress_) return nullptr;
  ++mine;
  ++listeners_;
  return std::make_shared<Listener>(*this, address);
}

void FleetFeed::Leave(const std::string& address) {
  std::lock_guard<std::mutex> guard(mutex_);
  --listeners_;
  const auto mine = perAddress_.find(address);
  if (mine != perAddress_.end() && --mine->second == 0) perAddress_.erase(mine);
}

FleetFeed::Listener::~Listener() { feed_.Leave(address_); }

bool FleetFeed::Listener::Next(std::string& frame, std::chrono::milliseconds bound) {
  const FleetState& state = feed_.state_;
  if (started_) {
    if (state.WaitBeyond(seen_, bound) <= seen_) return false;
    // What else changes meanwhile goes out in the same frame.
    if (!state.WaitUntil(sent_ + FrameEvery)) return false;
  }
  frame = state.Frame(started_ ? seen_ : 0, feed_.control_, seen_);
  started_ = true;
  sent_ = std::chrono::steady_clock::now();
  return true;
}

}  // namespace fleet
