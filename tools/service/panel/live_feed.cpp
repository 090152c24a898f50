// SPDX-License-Identifier: MIT
#include "live_feed.h"

namespace panel {

LiveFeed::LiveFeed(std::function<std::string()> read, std::chrono::milliseconds period,
                   std::size_t mostListeners, std::size_t mostPerAddress)
    : read_(std::move(read)),
      period_(period),
      mostListeners_(mostListeners),
      mostPerAddress_(mostPerAddress) {
  thread_ = std::thread([this] { Run(); });
}

LiveFeed::~LiveFeed() {
  Stop();
  if (thread_.joinable()) thread_.join();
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

std::shared_ptr<LiveFeed::Listener> LiveFeed::Listen(const std::string& address) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (stopping_ || listeners_ >= mostListeners_) return nullptr;
  std::size_t& mine = perAddress_[address];
  if (mine >= mostPerAddress_) return nullptr;
  ++mine;
  ++listeners_;
  changed_.notify_all();
  return std::make_shared<Listener>(*this, frames_, address);
}

LiveFeed::Listener::~Listener() {
  std::lock_guard<std::mutex> guard(feed_.mutex_);
  --feed_.listeners_;
  auto mine = feed_.perAddress_.find(address_);
  if (mine != feed_.perAddress_.end() && --mine->second == 0) feed_.perAddress_.erase(mine);
}

bool LiveFeed::Listener::Next(std::string& frame, std::chrono::milliseconds bound) {
  std::unique_lock<std::mutex> guard(feed_.mutex_);
  feed_.changed_.wait_for(guard, bound, [&] { return feed_.stopping_ || feed_.frames_ > seen_; });
  if (feed_.stopping_ || feed_.frames_ <= seen_) return false;
  seen_ = feed_.frames_;
  frame = feed_.frame_;
  return true;
}

void LiveFeed::Run() {
  std::unique_lock<std::mutex> guard(mutex_);
  while (!stopping_) {
    if (listeners_ == 0) {
      changed_.wait_for(guard, std::chrono::seconds(1),
                        [this] { return stopping_ || listeners_ > 0; });
      continue;
    }
    const auto started = std::chrono::steady_clock::now();
    guard.unlock();
    std::string frame = read_();
    guard.lock();
    frame_ = std::move(frame);
    ++frames_;
    changed_.notify_all();
    changed_.wait_until(guard, started + period_, [this] { return stopping_; });
  }
}

}  // namespace panel
