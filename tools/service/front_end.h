// SPDX-License-Identifier: MIT
// A front-end of the service: one way in for clients (the local socket, the panel, the broker,
// Modbus TCP). Each reads the units from the hub and hands its commands to the unit owners, so
// all of them share the boards at once and none ever touches one.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "snapshot_hub.h"
#include "unit_owner.h"

namespace tolvard {

class History;

// What every front-end is given: the latest state of each unit, each unit's owner, and the
// history when it is recorded (else null).
struct ServiceParts {
  SnapshotHub& hub;
  std::map<int32_t, UnitOwner*> owners;
  bool allowUpgrade = false;
  History* history = nullptr;
};

class FrontEnd {
 public:
  virtual ~FrontEnd() = default;  // a front-end stops when it goes
  // Short name for the log and the configuration's section: "local", "panel", ...
  virtual const char* Name() const = 0;
  // Starts serving. False, with error saying why, when it cannot; it then holds nothing.
  virtual bool Start(std::string& error) = 0;
  // Where it serves, for the log once it has started ("/run/tolvar/tolvard.sock", ...).
  virtual std::string Where() const = 0;
  // Lets every client go and stops serving; the units' owners go on.
  virtual void Stop() = 0;
};

using FrontEnds = std::vector<std::unique_ptr<FrontEnd>>;

}  // namespace tolvard
