// SPDX-License-Identifier: MIT
// What the fleet page shows: every machine publishing below the prefix, as the broker tells it
// (its status and will, and each unit's state, inputs, outputs and firmware), with a version
// that grows with each change, so that each page is sent only what changed since its last
// frame. Filled by the broker's network thread, read by the pages' threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace fleet {

struct UnitView {
  std::string state;  // the unit's state name; "" until its status came
  std::optional<uint16_t> din;
  std::optional<uint8_t> dout;
  std::string firmware;
  std::string ts;  // when the latest of these was seen, as its machine stamped it
};

struct MachineView {
  std::string status;  // "online" or "offline"; "" until it said
  std::map<int32_t, UnitView> units;
  uint64_t version = 0;  // of the state, when this machine last changed
  bool gone = false;     // its status was cleared from the broker: no machine any more
};

class FleetState {
 public:
  static constexpr std::size_t MostMachines = 20000;
  static constexpr std::size_t MostPayload = 4096;  // bytes; a longer message is not read
  static constexpr int32_t MostUnit = 99;

  explicit FleetState(std::string prefix) : prefix_(std::move(prefix)) {}

  // One message of the broker. Topics other than prefix/MACHINE/status and
  // prefix/MACHINE/unitN/{status,din,dout,firmware}, machine ids that are none, and payloads
  // that do not say what their topic holds change nothing.
  void Take(const std::string& topic, const std::string& payload);
  // Whether the broker is reached.
  void Link(bool up);
  // The machines changed after since (every machine when since is 0) as the page's JSON;
  // upTo is the version it shows.
  std::string Frame(uint64_t since, bool control, uint64_t& upTo) const;
  // A version above seen, waited for up to bound; seen when none came or it stopped.
  uint64_t WaitBeyond(uint64_t seen, std::chrono::milliseconds bound) const;
  // Waits until then, or less when it stops; false once stopped.
  bool WaitUntil(std::chrono::steady_clock::time_point then) const;
  void Stop();
  bool Stopped() const;

  std::string StatusOf(const std::string& machine) const;  // "" when not known
  std::size_t Machines() const;

 private:
  MachineView* MachineFor(const std::string& id);  // with mutex_ held; null beyond the most
  void Changed(MachineView& machine);              // with mutex_ held

  const std::string prefix_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::map<std::string, MachineView> machines_;
  uint64_t version_ = 0;
  bool linked_ = false;
  bool stopping_ = false;
  bool toldTooMany_ = false;
};

}  // namespace fleet
