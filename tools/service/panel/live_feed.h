// SPDX-License-Identifier: MIT
// The live feed of the open pages: while at least one page listens it subscribes to the
// service's hub (so the units' owners read their boards), and hands each change to every page.
// It reads nothing itself; with no page open it holds no subscription.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "snapshot_hub.h"

namespace panel {

class LiveFeed {
 public:
  // frame: what the pages are sent, from the latest snapshot of each unit the hub serves, in
  // the hub's order. At most mostListeners listen at once, and at most mostPerAddress from one
  // client address, so that the pages of one address cannot keep the others' out.
  using Frame = std::function<std::string(const std::vector<unitwatch::UnitSnapshot>&)>;
  LiveFeed(tolvard::SnapshotHub& hub, Frame frame, std::size_t mostListeners,
           std::size_t mostPerAddress);
  ~LiveFeed();  // stops; every listener must be gone by then
  LiveFeed(const LiveFeed&) = delete;
  LiveFeed& operator=(const LiveFeed&) = delete;

  // A listening page; the feed stays subscribed for as long as any exists.
  class Listener {
   public:
    Listener(LiveFeed& feed, std::string address) : feed_(feed), address_(std::move(address)) {}
    ~Listener();
    // The first call takes where the units stand at once; each further one waits up to bound
    // for a change since the last frame it took. False on time-out or when the feed stops.
    bool Next(std::string& frame, std::chrono::milliseconds bound);

   private:
    LiveFeed& feed_;
    uint64_t seen_ = 0;
    const std::string address_;
  };
  // A new listener of the client at address; null when mostListeners already listen, or
  // mostPerAddress of that address, or the feed stopped.
  std::shared_ptr<Listener> Listen(const std::string& address);

  void Stop();
  bool Stopped() const;

 private:
  void Heard(const unitwatch::UnitSnapshot& snapshot);  // on a poller, the hub's lock held
  void Leave(const std::string& address);

  tolvard::SnapshotHub& hub_;
  const Frame frame_;
  const std::size_t mostListeners_;
  const std::size_t mostPerAddress_;

  // The places and the subscription. Never taken by Heard, so the hub may be called under it.
  std::mutex placesMutex_;
  std::size_t listeners_ = 0;
  std::map<std::string, std::size_t> perAddress_;
  tolvard::SnapshotHub::Token token_ = 0;
  bool subscribed_ = false;

  // What the pages are sent. Taken by Heard inside the hub's lock: the hub is never called
  // under it.
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  std::map<int32_t, unitwatch::UnitSnapshot> latest_;
  uint64_t changes_ = 0;
};

}  // namespace panel
