// SPDX-License-Identifier: MIT
// The fleet's part of the panel's HTTP side, behind the panel's access checks:
//
//   GET /api/fleet          every machine below the prefix, with its units
//   GET /api/fleet/events   Server-Sent Events: the whole fleet, then what changed
//   PUT /api/fleet/MACHINE/units/U/dout/BIT  {"on":true}  only with [panel] fleet-control
//
// A machine is {"id", "status" ("online", "offline" or null), "gone", "units": [{"unit",
// "state", "din", "dout", "firmware", "ts"}]}, null for what it has not said; a frame is
// {"full", "link" ("up" or "down": the broker), "control", "prefix", "machines"}.
#pragma once

#include <chrono>
#include <memory>

#include "fleet_feed.h"
#include "fleet_state.h"
#include "fleet_watch.h"
#include "panel_api.h"

namespace fleet {

struct FleetApiSettings {
  bool control = false;
  std::chrono::milliseconds commandWait{5000};
  std::size_t mostPages = 16;
  std::size_t mostPagesPerAddress = 6;
};

class FleetApi {
 public:
  FleetApi(FleetApiSettings settings, FleetState& state, FleetWatch& watch);
  void Register(const panel::PanelApi::RouteAdder& route);
  // The fleet page is off: its paths say so.
  static void RegisterOff(const panel::PanelApi::RouteAdder& route);

 private:
  void Events(const httplib::Request& request, httplib::Response& response);
  void Drive(const httplib::Request& request, httplib::Response& response);

  const FleetApiSettings settings_;
  FleetState& state_;
  FleetWatch& watch_;
  FleetFeed feed_;
};

}  // namespace fleet
