// SPDX-License-Identifier: MIT
// The panel as a front-end of the service: a page and a JSON API over HTTP that show and
// drive the units, their commands carried out by the units' owners and their live feed taken
// from the hub, so the page shares the boards with every other client of the service. With
// [panel] fleet, a second page shows every machine below [mqtt]'s prefix on its broker.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "bounded_server.h"
#include "fleet_api.h"
#include "fleet_state.h"
#include "fleet_watch.h"
#include "front_end.h"
#include "mqtt_settings.h"
#include "panel_api.h"
#include "panel_settings.h"
#include "panel_token.h"

namespace tolvard {

class PanelFrontEnd : public FrontEnd {
 public:
  // mqtt: the broker, login and prefix of the fleet page.
  PanelFrontEnd(const ServiceParts& parts, PanelSettings settings, MqttSettings mqtt = {});
  ~PanelFrontEnd() override;  // Stop()
  PanelFrontEnd(const PanelFrontEnd&) = delete;
  PanelFrontEnd& operator=(const PanelFrontEnd&) = delete;

  const char* Name() const override { return "panel"; }
  // Takes the token (from its file, or the one the service made), listens and serves. False
  // with error saying why: the address cannot be listened on, or its rules are not kept, or
  // the token cannot be had.
  bool Start(std::string& error) override;
  // The page's address, "http://127.0.0.1:8470/".
  std::string Where() const override;
  // Lets the pages and the requests under way go, stops listening and removes a token file
  // it made.
  void Stop() override;

 private:
  // The fleet's state, its connection to the broker and its routes; false with error set.
  bool StartFleet(std::string& error);

 private:
  SnapshotHub& hub_;
  const std::map<int32_t, UnitOwner*> owners_;
  const bool allowUpgrade_;
  const PanelSettings settings_;
  MqttSettings mqtt_;
  int port_ = 0;
  std::unique_ptr<fleet::FleetState> fleetState_;
  std::unique_ptr<fleet::FleetWatch> fleetWatch_;
  std::unique_ptr<fleet::FleetApi> fleetApi_;
  std::unique_ptr<panel::PanelApi> api_;
  std::unique_ptr<panel::BoundedServer> server_;
  std::unique_ptr<panel::TokenFile> tokenFile_;
  std::atomic<bool> ended_{false};
  std::thread serving_;
};

}  // namespace tolvard
