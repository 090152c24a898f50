// SPDX-License-Identifier: MIT
// The service as a Modbus request sees it: reads from the hub's latest state while it is fresh
// (the owners read at the interval while Modbus clients are connected), else one Read through
// the unit's owner, which reuses a reading younger than the interval; commands through the
// owner's queue, each waited for with a bound.
#pragma once

#include <chrono>
#include <map>

#include "modbus_request.h"
#include "snapshot_hub.h"
#include "unit_owner.h"

namespace tolvard {
namespace modbus {

class OwnerAccess : public UnitAccess {
 public:
  OwnerAccess(SnapshotHub& hub, const std::map<int32_t, UnitOwner*>& owners,
              std::chrono::milliseconds wait)
      : hub_(hub), owners_(owners), wait_(wait) {}

  bool Serves(int32_t unit) const override { return owners_.count(unit) != 0; }
  uint8_t Read(int32_t unit, unitwatch::UnitSnapshot& snapshot) override;
  std::optional<unitwatch::UnitSnapshot> Latest(int32_t unit) const override;
  uint8_t Run(int32_t unit, const Command& command) override;

 private:
  SnapshotHub& hub_;
  const std::map<int32_t, UnitOwner*>& owners_;
  const std::chrono::milliseconds wait_;
};

}  // namespace modbus
}  // namespace tolvard
