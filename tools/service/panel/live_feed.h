// SPDX-License-Identifier: MIT
// The live feed of the open pages: one thread reads the boards once per period while at least
// one page listens, and hands each frame to all of them. With no page open it reads nothing.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace panel {

class LiveFeed {
 public:
  // read: one reading of the boards, as the frame sent to the pages.
  // At most mostListeners listen at once, and at most mostPerAddress from one client address,
  // so that the pages of one address cannot keep the others' out.
  LiveFeed(std::function<std::string()> read, std::chrono::milliseconds period,
           std::size_t mostListeners, std::size_t mostPerAddress);
  ~LiveFeed();  // stops
  LiveFeed(const LiveFeed&) = delete;
  LiveFeed& operator=(const LiveFeed&) = delete;

  // A listening page; the feed reads for as long as any exists.
  class Listener {
   public:
    Listener(LiveFeed& feed, uint64_t seen, std::string address)
        : feed_(feed), seen_(seen), address_(std::move(address)) {}
    ~Listener();
    // Waits up to bound for a frame newer than the last one this listener took. False on time-out
    // or when the feed stops.
    bool Next(std::string& frame, std::chrono::milliseconds bound);

   private:
    LiveFeed& feed_;
    uint64_t seen_;
    const std::string address_;
  };
  // A new listener of the client at address, which takes only frames read from now on; null
  // when mostListeners already listen, or mostPerAddress of that address (or the feed stopped).
  std::shared_ptr<Listener> Listen(const std::string& address);

  void Stop();
  bool Stopped() const;
  std::chrono::milliseconds Period() const { return period_; }

 private:
  void Run();

  const std::function<std::string()> read_;
  const std::chrono::milliseconds period_;
  const std::size_t mostListeners_;
  const std::size_t mostPerAddress_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t listeners_ = 0;
  std::map<std::string, std::size_t> perAddress_;
  bool stopping_ = false;
  std::string frame_;
  uint64_t frames_ = 0;
  std::thread thread_;
};

}  // namespace panel
