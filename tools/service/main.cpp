// SPDX-License-Identifier: MIT
// tolvard: the one process that owns the boards. Each unit gets one owner (a poller and a
// command queue); the front-ends read the latest state and hand commands to the owners, so any
// number of programs share the boards.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "front_ends.h"
#include "history.h"
#include "service_config.h"
#include "service_host.h"
#include "service_log.h"
#include "snapshot_hub.h"
#include "socket_io.h"
#include "tolvar_version.h"
#include "unit_owner.h"
#include "unit_text.h"

namespace {

constexpr int ExitCannotServe = 1;
constexpr int ExitConfig = 2;

using tolvard::Log;
using tolvard::LogLevel;

// Reads the configuration at path (the defaults when path is the default file and it is not
// there). False, with every fault logged, when it cannot be used.
bool ReadConfig(const std::string& path, bool given, tolvard::Config& config) {
  tolvard::Config next;
  std::vector<tolvard::ConfigFault> faults;
  std::error_code unknown;
  if (!given && !std::filesystem::exists(path, unknown)) {
    Log(LogLevel::Info, "%s is not there: running with the built-in settings", path.c_str());
    config = next;
    return true;
  }
  if (!tolvard::LoadConfig(path, next, faults)) {
    for (const tolvard::ConfigFault& fault : faults) {
      Log(LogLevel::Error, "%s", fault.Text().c_str());
    }
    return false;
  }
  config = next;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int verbStatus = 0;
  if (tolvard::host::RunVerb(argc, argv, verbStatus)) return verbStatus;
  CLI::App app{"tolvard: owns the I/O boards and serves them to every front-end at once"};
  app.name("tolvard");
  app.set_version_flag("--version", std::string("tolvard ") + TOLVAR_VERSION_TEXT);
  std::string configPath = tolvard::DefaultConfigPath();
  std::string checkPath;
  tolvard::ConfigOverrides overrides;
  std::string socket;
  std::string group;
  int64_t interval = 0;
  bool allowUpgrade = false;
  std::string panelListen;
  CLI::Option* configOption =
      app.add_option("--config", configPath, "the configuration file")->capture_default_str();
  app.add_option("--check-config", checkPath,
                 "check FILE, print FILE:LINE: MESSAGE for each fault; exit 2 if there are any");
  CLI::Option* socketOption =
      app.add_option("--socket", socket, "the local API's socket (overrides [local] socket)");
  CLI::Option* groupOption =
      app.add_option("--group", group, "members of GROUP may use the socket ([local] group)");
  CLI::Option* intervalOption =
      app.add_option("--interval", interval, "milliseconds between readings ([service] interval)")
          ->check(CLI::Range(5, 60000));
  CLI::Option* upgradeOption = app.add_flag(
      "--allow-upgrade", allowUpgrade, "take firmware upgrade requests ([service] allow-upgrade)");
  CLI::Option* panelOption =
      app.add_option("--panel", panelListen,
                     "serve the panel at ADDR:PORT ([panel] enabled and listen; port 0: any)")
          ->type_name("ADDR:PORT")
          ->check(CLI::Validator(
              [](std::string& text) {
                panel::ListenAddress listen;
                return panel::SplitListen(text, listen)
                           ? std::string()
                           : "takes ADDR:PORT (an IPv6 address in brackets), not '" + text + "'";
              },
              ""));
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    return app.exit(error) == 0 ? 0 : ExitConfig;
  }

  if (!checkPath.empty()) {
    tolvard::Config config;
    std::vector<tolvard::ConfigFault> faults;
    if (tolvard::LoadConfig(checkPath, config, faults)) {
      std::printf("%s: good\n", checkPath.c_str());
      return 0;
    }
    for (const tolvard::ConfigFault& fault : faults) std::printf("%s\n", fault.Text().c_str());
    return ExitConfig;
  }
  if (*socketOption) overrides.socket = socket;
  if (*groupOption) overrides.group = group;
  if (*intervalOption) overrides.intervalMs = interval;
  if (*upgradeOption) overrides.allowUpgrade = allowUpgrade;
  if (*panelOption) {
    panel::ListenAddress listen;
    panel::SplitListen(panelListen, listen);  // checked as the command line was parsed
    overrides.panel = listen;
  }
  const bool configGiven = static_cast<bool>(*configOption);

  tolvard::Config config;
  if (!ReadConfig(configPath, configGiven, config)) return ExitConfig;
  overrides.ApplyTo(config);

  std::string hostError;
  if (!tolvard::host::Prepare(hostError) || !netio::StartSockets(hostError)) {
    Log(LogLevel::Error, "%s", hostError.c_str());
    return ExitCannotServe;
  }

  const std::vector<int32_t> units =
      config.service.units.empty() ? AllUnits() : config.service.units;
  tolvard::SnapshotHub hub(units);
  std::map<int32_t, std::unique_ptr<tolvard::UnitOwner>> owners;
  std::map<int32_t, tolvard::UnitOwner*> ownerOf;
  for (int32_t unit : units) {
    owners[unit] = std::make_unique<tolvard::UnitOwner>(unit, hub, config.service.owner);
    ownerOf[unit] = owners[unit].get();
  }

  // The history goes before the front-ends that ask it, and comes anew with them at a reload.
  std::unique_ptr<tolvard::History> history;
  auto startHistory = [&](const tolvard::Config& with) {
    history.reset();
    if (!with.history.enabled) return;
    history = std::make_unique<tolvard::History>(with.history, hub, ownerOf);
    history->Start();
    Log(LogLevel::Info, "history: recording units %s in %s", UnitList(units, ", ", " and ").c_str(),
        tolvard::HistoryPath(with.history).c_str());
  };

  tolvard::FrontEnds running;
  // Starts every front-end the configuration enables; all of them or none.
  auto startFrontEnds = [&](const tolvard::Config& with) {
    const tolvard::ServiceParts parts{hub, ownerOf, with.service.allowUpgrade, history.get()};
    tolvard::FrontEnds made = tolvard::MakeFrontEnds(with, parts);
    if (!with.local.enabled)
      Log(LogLevel::Info, "the local socket is off ([local] enabled = false)");
    for (auto& frontEnd : made) {
      std::string error;
      if (!frontEnd->Start(error)) {
        Log(LogLevel::Error, "%s: %s", frontEnd->Name(), error.c_str());
        return false;  // those started already stop as made goes
      }
      Log(LogLevel::Info, "%s: serving units %s on %s", frontEnd->Name(),
          UnitList(units, ", ", " and ").c_str(), frontEnd->Where().c_str());
    }
    if (made.empty()) Log(LogLevel::Warning, "no front-end is enabled: nobody can reach the units");
    running = std::move(made);
    return true;
  };
  startHistory(config);
  if (!startFrontEnds(config)) return ExitCannotServe;
  tolvard::host::Ready();

  for (;;) {
    std::string why;
    if (tolvard::host::Next(why) == tolvard::host::Request::Reload) {
      tolvard::host::Reloading();
      tolvard::Config next;
      if (!ReadConfig(configPath, configGiven, next)) {
        Log(LogLevel::Error, "%s not taken: still serving as before", configPath.c_str());
        tolvard::host::Ready();
        continue;
      }
      overrides.ApplyTo(next);
      const std::vector<int32_t> nextUnits =
          next.service.units.empty() ? AllUnits() : next.service.units;
      if (nextUnits != units) {
        Log(LogLevel::Warning, "the units served change at the next start only");
      }
      // The boards stay open: the owners take the new settings, the front-ends start anew.
      for (auto& owner : owners) owner.second->Configure(next.service.owner);
      running.clear();
      startHistory(next);
      if (!startFrontEnds(next)) {
        Log(LogLevel::Warning, "back to the settings before the reload");
        for (auto& owner : owners) owner.second->Configure(config.service.owner);
        startHistory(config);
        if (!startFrontEnds(config)) return ExitCannotServe;
      } else {
        config = next;
        Log(LogLevel::Info, "configuration read again from %s", configPath.c_str());
      }
      tolvard::host::Ready();
      continue;
    }
    Log(LogLevel::Info, "stopping (%s)", why.c_str());
    tolvard::host::Stopping();
    break;
  }
  running.clear();
  history.reset();  // writes what waits
  owners.clear();   // each closes its board
  Log(LogLevel::Info, "stopped; the boards are closed");
  tolvard::host::Stopped();
  return 0;
}
