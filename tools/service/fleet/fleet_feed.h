// SPDX-License-Identifier: MIT
// The fleet pages' live feed: each page is sent the whole fleet first, then only the machines
// that changed, in frames at most FrameEvery apart, so that a fleet of thousands changing every
// second costs a page tens of frames a second, not thousands. At most mostListeners pages at
// once, mostPerAddress of them from one client address.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "fleet_state.h"

namespace fleet {

class FleetFeed {
 public:
  static constexpr std::chrono::milliseconds FrameEvery{50};

  FleetFeed(const FleetState& state, bool control, std::size_t mostListeners,
            std::size_t mostPerAddress)
      : state_(state),
        control_(control),
        mostListeners_(mostListeners),
        mostPerAddress_(mostPerAddress) {}

  class Listener {
   public:
    Listener(FleetFeed& feed, std::string address) : feed_(feed), address_(std::move(address)) {}
    ~Listener();
    // The first call takes the whole fleet at once; each further one waits up to bound for a
    // change since the frame before. False on time-out or once the state stops.
    bool Next(std::string& frame, std::chrono::milliseconds bound);

   private:
    FleetFeed& feed_;
    const std::string address_;
    bool started_ = false;
    uint64_t seen_ = 0;
    std::chrono::steady_clock::time_point sent_{};
  };
  // Null when the pages are too many, or the state stopped.
  std::shared_ptr<Listener> Listen(const std::string& address);

 private:
  void Leave(const std::string& address);

  const FleetState& state_;
  const bool control_;
  const std::size_t mostListeners_;
  const std::size_t mostPerAddress_;
  std::mutex mutex_;
  std::size_t listeners_ = 0;
  std::map<std::string, std::size_t> perAddress_;
};

}  // namespace fleet
