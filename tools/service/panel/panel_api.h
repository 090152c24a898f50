// SPDX-License-Identifier: MIT
// The panel's HTTP side: the page, the JSON API over the service's unit owners, the live feed
// of the hub's changes, and the access checks in front of all of it.
//
//   GET  /api/units                         both units            GET /api/units/U   one unit
//   PUT  /api/units/U/dout      {"value":B}  the output byte
//   PUT  /api/units/U/dout/BIT  {"on":true}  one output bit (0..7), the others kept
//   PUT  /api/units/U/default   {"value":B}  the default output byte the board keeps
//   POST /api/units/U/counters/C/ACTION      ACTION: reset start stop restart edge-rising
//                                            edge-falling edge-both debounce-on debounce-off
//   POST /api/units/U/upgrade   {"confirm":true}  only with allow-upgrade in [service]
//   GET  /api/events                         Server-Sent Events: the body of GET /api/units,
//                                            at once and after each change
// B is 0..255 as a JSON number or a text ("0xA5", "0b1010", "165"). Refusals carry
// {"error": "..."}; nothing is sent to a board for a request that is refused. Each request
// is carried out by its unit's owner and waited for with a bound.
#pragma once

#include <httplib.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "access_guard.h"
#include "command_wait.h"
#include "live_feed.h"
#include "snapshot_hub.h"
#include "unit_owner.h"

namespace panel {

struct ApiSettings {
  AccessRules access;
  bool allowUpgrade = false;
  std::chrono::milliseconds commandWait{5000};  // for a request's command, before 504
  std::size_t mostPages = 16;                   // pages listening to the feed at once
  std::size_t mostPagesPerAddress = 6;          // of those, from one client address
};

class PanelApi {
 public:
  // The units are the hub's, listed in its order; owners holds the owner of each.
  PanelApi(ApiSettings settings, tolvard::SnapshotHub& hub,
           std::map<int32_t, tolvard::UnitOwner*> owners);
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
  // Adds a route of another part of the panel (the fleet) as the panel adds its own: behind
  // the same access checks, and known to the answers for a method a path does not take.
  using RouteAdder =
      std::function<void(const std::string& method, const std::string& pattern, Handler handler)>;
  // Routes and checks onto server, with those that more adds; the bound port must be in
  // settings.access by the time the first request arrives (SetPort).
  void Register(httplib::Server& server,
                const std::function<void(const RouteAdder&)>& more = nullptr);
  void SetPort(int port) { settings_.access.port = port; }
  // Ends the live feed: pages listening are let go.
  void Stop() { feed_.Stop(); }

 private:
  void RegisterGuards(httplib::Server& server);
  void RegisterPage(httplib::Server& server);
  void RegisterUnits(httplib::Server& server);
  void RegisterOutputs(httplib::Server& server);
  void RegisterCounters(httplib::Server& server);
  void RegisterFirmware(httplib::Server& server);
  void RegisterFallback(httplib::Server& server);
  void Route(httplib::Server& server, const std::string& method, const std::string& pattern,
             Handler handler);
  httplib::Server::HandlerResponse Guard(const httplib::Request& request,
                                         httplib::Response& response);
  void NoRoute(const httplib::Request& request, httplib::Response& response);

  tolvard::UnitOwner* UnitOf(const std::string& text, httplib::Response& response);
  std::string UnitsBody(const std::vector<unitwatch::UnitSnapshot>& units) const;
  // The command carried out by owner within the wait (until deadline); false once it has
  // answered why not.
  bool Run(tolvard::UnitOwner& owner, const tolvard::Command& command,
           std::chrono::steady_clock::time_point deadline, httplib::Response& response,
           tolvard::CommandDone& done);
  void Answer(httplib::Response& response, tolvard::UnitOwner& owner,
              const tolvard::Command& command);
  void GetUnits(httplib::Response& response);
  void Events(const httplib::Request& request, httplib::Response& response);

  ApiSettings settings_;
  tolvard::SnapshotHub& hub_;
  const std::map<int32_t, tolvard::UnitOwner*> owners_;
  LiveFeed feed_;
  std::vector<std::pair<std::string, std::regex>> routes_;
};

}  // namespace panel
