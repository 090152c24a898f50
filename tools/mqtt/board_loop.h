// SPDX-License-Identifier: MIT
// The bridge's board side, on a thread of its own: reads every unit once per interval (never
// more often), offers what changed, and carries out the commands taken from the broker between
// readings. Commands wait in a short queue of fixed capacity; one that finds it full is
// refused at once. Bad payloads are answered on the network thread and never queued.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bridge_commands.h"
#include "bridge_options.h"
#include "latest_state.h"
#include "unit_watch.h"

class BoardLoop {
 public:
  // Publishes one result message (not retained); false when it was not taken.
  using ResultPublisher = std::function<bool(const std::string& topic, const std::string& payload)>;

  static constexpr std::size_t MaxWaiting = 16;

  BoardLoop(const BridgeOptions& options, LatestState& latest, ResultPublisher publishResult);
  ~BoardLoop();

  void Start();
  // A message on one of the command topics; may be called from any thread.
  void Take(const std::string& topic, const std::string& payload, bool retained);
  // Stops the thread and closes every board.
  void Stop();

 private:
  struct Waiting {
    std::size_t unit;  // index into watches_
    std::string leaf;
    BoardCommand command;
    nlohmann::json id;
  };
  void Run();
  void Carry(const Waiting& waiting);
  void Answer(int32_t unit, const std::string& payload);

  const BridgeOptions options_;
  LatestState& latest_;
  const ResultPublisher publishResult_;
  std::vector<std::unique_ptr<unitwatch::UnitWatch>> watches_;
  std::vector<unitwatch::UnitState> announced_;  // the state last logged of each unit

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Waiting> waiting_;
  bool stopping_ = false;
  std::thread thread_;
};
