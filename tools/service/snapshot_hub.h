// SPDX-License-Identifier: MIT
// The service's latest state of each unit, and a small publish/subscribe of its changes: the
// unit owners publish, the front-ends subscribe. A front-end reads from here and hands its
// commands to a unit owner; it never touches a board.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "unit_watch.h"

namespace tolvard {

// Whether two snapshots show the same unit to a client: everything but the reading count and
// time, which grow with each reading.
bool SameView(const unitwatch::UnitSnapshot& a, const unitwatch::UnitSnapshot& b);

// How much a subscriber needs the unit read: Watching, someone looks now (an open page, a
// client's subscription) and wants every change within the interval; Background, a front-end
// forwards changes whether or not anyone looks (a broker, a Modbus connection), for which the
// poller may slow to the configured idle interval.
enum class Demand { Watching, Background };

class SnapshotHub {
 public:
  // Called on the publishing thread (a unit's poller) with the hub's lock held, so it must
  // only hand the snapshot on and return, and never call back into the hub.
  using Listener = std::function<void(const unitwatch::UnitSnapshot&)>;
  using Token = uint64_t;

  explicit SnapshotHub(std::vector<int32_t> units);

  const std::vector<int32_t>& Units() const { return units_; }
  bool Serves(int32_t unit) const;

  // listener hears every change of these units (each a served unit) until Unsubscribe;
  // a unit's owner reads its board for as long as it has a subscriber.
  Token Subscribe(const std::vector<int32_t>& units, Listener listener,
                  Demand demand = Demand::Watching);
  // After it returns the listener is not called again.
  void Unsubscribe(Token token);
  std::size_t Subscribers(int32_t unit) const;
  std::size_t Watching(int32_t unit) const;  // of those, the ones that subscribed Watching

  // Told, outside the hub's lock, when a unit gains its first subscriber or its first
  // Watching one, so that its owner reads at once.
  void OnDemand(int32_t unit, std::function<void()> wake);

  // Keeps snapshot as its unit's latest; tells the subscribers when it differs from the last.
  void Publish(const unitwatch::UnitSnapshot& snapshot);
  std::optional<unitwatch::UnitSnapshot> Latest(int32_t unit) const;

 private:
  struct Subscriber {
    std::vector<int32_t> units;
    Listener listener;
    Demand demand;
  };
  const std::vector<int32_t> units_;
  mutable std::mutex mutex_;
  Token next_ = 1;
  std::map<Token, Subscriber> subscribers_;
  std::map<int32_t, std::size_t> counts_;
  std::map<int32_t, std::size_t> watching_;
  std::map<int32_t, unitwatch::UnitSnapshot> latest_;
  std::map<int32_t, std::function<void()>> wakes_;
};

}  // namespace tolvard
