// SPDX-License-Identifier: MIT
// One network thread of tolvar-fleetsim: the connections of its share of the machines on one
// epoll set, each machine's input changes at random times (at the given rate on average), the
// reconnections, and the commands of the control lines handed to it. Every wait is bounded by
// the next thing due, and by 100 ms.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "sim_machine.h"

namespace fleetsim {

struct ControlCommand {
  enum class Kind { Drop, Revive, Inputs } kind = Kind::Drop;
  std::size_t machine = 0;  // in the loop's share
  int unit = 0;
  uint16_t value = 0;
};

class MachineLoop {
 public:
  MachineLoop(std::vector<std::unique_ptr<SimMachine>> machines, const FleetOptions& options,
              unsigned seed, Say say);
  ~MachineLoop();  // Stop()
  MachineLoop(const MachineLoop&) = delete;
  MachineLoop& operator=(const MachineLoop&) = delete;

  // False with error set when the epoll set cannot be had.
  bool Start(std::string& error);
  // Every machine says offline and disconnects (within a bounded time), and the thread ends.
  void Stop();
  // Carried out on the loop's thread.
  void Post(const ControlCommand& command);
  const std::vector<std::unique_ptr<SimMachine>>& Machines() const { return machines_; }

 private:
  using Clock = std::chrono::steady_clock;
  struct Due {
    Clock::time_point at;
    std::size_t machine;
    bool operator>(const Due& other) const { return at > other.at; }
  };
  void Run();
  void Serve(std::size_t index, uint32_t events);
  void Watch(std::size_t index);  // the machine's socket in the epoll set, as it wants now
  void TakeCommands();
  void Sweep(Clock::time_point now);
  void ChangeDue(Clock::time_point now);
  Clock::time_point NextChange(Clock::time_point from);
  void Finish();

  std::vector<std::unique_ptr<SimMachine>> machines_;
  const FleetOptions& options_;
  const Say say_;
  std::mt19937 rng_;
  std::exponential_distribution<double> gap_;
  std::vector<int> watched_;   // the socket of each machine in the epoll set, or -1
  std::vector<bool> writing_;  // whether it is watched for writing too
  std::vector<Due> changes_;   // a heap, soonest first
  double connectBudget_ = 0;   // connections that may be begun now
  Clock::time_point lastSweep_{};

  int epoll_ = -1;
  int wake_ = -1;  // an eventfd: a command was posted, or stop
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::deque<ControlCommand> posted_;
  std::thread thread_;
};

}  // namespace fleetsim
