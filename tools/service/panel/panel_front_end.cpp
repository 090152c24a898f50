// SPDX-License-Identifier: MIT
#include "panel_front_end.h"

#include <chrono>
#include <cstdlib>

#include "mqtt_config.h"
#include "panel_config.h"
#include "service_config.h"
#include "service_log.h"

namespace tolvard {

namespace {

constexpr int StartLooks = 10000;  // 1 ms each at least: how long the server may take to start
constexpr int ExitCannotServe = 1;

}  // namespace

PanelFrontEnd::PanelFrontEnd(const ServiceParts& parts, PanelSettings settings, MqttSettings mqtt)
    : hub_(parts.hub),
      owners_(parts.owners),
      allowUpgrade_(parts.allowUpgrade),
      settings_(std::move(settings)),
      mqtt_(std::move(mqtt)) {}

bool PanelFrontEnd::StartFleet(std::string& error) {
  if (!ApplyHostDefaults(mqtt_, ThisHostName(), error)) return false;
  fleetState_ = std::make_unique<fleet::FleetState>(mqtt_.prefix);
  fleetWatch_ = std::make_unique<fleet::FleetWatch>(mqtt_, settings_.fleetControl, *fleetState_);
  if (!fleetWatch_->Start(error)) {
    error = "fleet: " + error;
    fleetWatch_.reset();
    fleetState_.reset();
    return false;
  }
  fleet::FleetApiSettings api;
  api.control = settings_.fleetControl;
  api.commandWait = settings_.commandWait;
  fleetApi_ = std::make_unique<fleet::FleetApi>(api, *fleetState_, *fleetWatch_);
  Log(LogLevel::Info, "panel: the fleet page reads every machine on %s%s",
      fleetWatch_->Where().c_str(), settings_.fleetControl ? ", and may drive their outputs" : "");
  return true;
}

PanelFrontEnd::~PanelFrontEnd() { Stop(); }

bool PanelFrontEnd::Start(std::string& error) {
  // Checked here too: the command line may have moved the panel since the file was read.
  error = PanelAccessFault(settings_);
  if (!error.empty()) return false;
  panel::ApiSettings api;
  api.access.listenAddress = settings_.listen.address;
  api.access.allowedHosts = settings_.allowedHosts;
  api.allowUpgrade = allowUpgrade_;
  api.commandWait = settings_.commandWait;
  const bool madeToken = !settings_.noToken && settings_.tokenFile.empty();
  try {
    if (!settings_.tokenFile.empty()) api.access.token = panel::ReadTokenFile(settings_.tokenFile);
    if (madeToken) api.access.token = panel::ProcessToken();
  } catch (const panel::TokenError& failure) {
    error = failure.message;
    return false;
  }
  api_ = std::make_unique<panel::PanelApi>(api, hub_, owners_);
  if (settings_.fleet && !StartFleet(error)) {
    api_.reset();
    return false;
  }

  // Each open page holds one worker for its live feed: room for all of them and for requests.
  panel::ConnectionLimits limits;
  limits.workers = api.mostPages + (fleetApi_ ? fleet::FleetApiSettings{}.mostPages : 0) + 4;
  server_ = std::make_unique<panel::BoundedServer>(limits);
  api_->Register(*server_, [this](const panel::PanelApi::RouteAdder& route) {
    if (fleetApi_) {
      fleetApi_->Register(route);
    } else {
      fleet::FleetApi::RegisterOff(route);
    }
  });
  const std::string& address = settings_.listen.address;
  int port = settings_.listen.port;
  if (port == 0) {
    port = server_->bind_to_any_port(address);
  } else if (!server_->bind_to_port(address, port)) {
    port = -1;
  }
  if (port <= 0) {
    error = "cannot listen on " + panel::UrlOf(address, settings_.listen.port) +
            " (in use, or not an address of this machine)";
    Stop();
    return false;
  }
  port_ = port;
  api_->SetPort(port);

  ended_ = false;
  serving_ = std::thread([this] {
    server_->listen_after_bind();
    ended_ = true;
  });
  // Until it runs the server cannot be stopped: a stop that came before would be missed, and it
  // would then serve on with nobody to stop it.
  for (int look = 0; look < StartLooks && !server_->is_running() && !ended_; ++look) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!server_->is_running()) {
    if (!ended_) {
      // The serving thread may never come back: end the service around it.
      Log(LogLevel::Error, "panel: the server did not start; stopping the service");
      std::_Exit(ExitCannotServe);
    }
    Stop();
    error = "the server on " + Where() + " ended at once";
    return false;
  }
  const std::string url = panel::UrlOf(address, port);
  if (madeToken) {
    try {
      tokenFile_ = std::make_unique<panel::TokenFile>(RuntimeDirectory(), port, api.access.token);
    } catch (const panel::TokenError& failure) {
      Stop();
      error = failure.message;
      return false;
    }
    // The token itself stays out of the log, which more users may read than the file.
    Log(LogLevel::Info,
        "panel: the token is kept in %s (only this service's user may read it): open "
        "%s?token=TOKEN once in the browser",
        tokenFile_->Path().c_str(), url.c_str());
  } else if (settings_.noToken) {
    Log(LogLevel::Warning,
        "panel: no token (no-token = true): any user of this machine may drive the boards");
  } else {
    Log(LogLevel::Info, "panel: requests need the token of %s: open %s?token=TOKEN once",
        settings_.tokenFile.c_str(), url.c_str());
  }
  return true;
}

std::string PanelFrontEnd::Where() const {
  return panel::UrlOf(settings_.listen.address, port_) +
         (panel::IsWildcard(settings_.listen.address) ? " (every address of this machine)" : "");
}

void PanelFrontEnd::Stop() {
  if (api_) api_->Stop();                // the live feeds end, and their workers with them
  if (fleetState_) fleetState_->Stop();  // the fleet's too
  if (server_) server_->stop();
  if (serving_.joinable()) serving_.join();
  if (server_) server_->Halt();
  tokenFile_.reset();
  // The server's handlers call the API: it goes first; the fleet's requests are over now.
  server_.reset();
  api_.reset();
  fleetApi_.reset();
  if (fleetWatch_) fleetWatch_->Stop();
  fleetWatch_.reset();
  fleetState_.reset();
}

}  // namespace tolvard
