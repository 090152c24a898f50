// SPDX-License-Identifier: MIT
// tolvard: the one process that owns the boards. Each unit gets one owner (a poller and a
// command queue); the front-ends read the latest state and hand commands to the owners, so any
// number of programs share the boards.
#include <signal.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "front_ends.h"
#include "history.h"
#include "service_config.h"
#include "service_log.h"
#include "snapshot_hub.h"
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
  if (!given && access(path.c_str(), F_OK) != 0) {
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
  CLI::App app{"tolvard: owns the I/O boards and serves them to every front-end at once"};
  app.name("tolvard");
  app.set_version_flag("--version", std::string("tolvard ") + TOLVAR_VERSION_TEXT);
  std::string configPath = tolvard::DefaultConfigPath;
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

  // Every thread started from here on leaves these signals to the wait below.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);
  // A file-size limit makes the history's writes fail, to be logged; it must not end the
  // service.
  signal(SIGXFSZ, SIG_IGN);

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
  sd_notify(0, "READY=1");

  uint64_t watchdogUsec = 0;
  const bool watchdog = sd_watchdog_enabled(0, &watchdogUsec) > 0 && watchdogUsec > 0;
  for (;;) {
    if (watchdog) sd_notify(0, "WATCHDOG=1");
    // Woken by a signal, or in time for the next watchdog ping (half its interval).
    const uint64_t waitUsec = watchdog ? watchdogUsec / 2 : 1000000;
    timespec wait{static_cast<time_t>(waitUsec / 1000000),
                  static_cast<long>((waitUsec % 1000000) * 1000)};
    const int received = sigtimedwait(&signals, nullptr, &wait);
    if (received < 0) continue;  // the wait ran out (or was interrupted)
    if (received == SIGHUP) {
      sd_notify(0, "RELOADING=1");
      tolvard::Config next;
      if (!ReadConfig(configPath, configGiven, next)) {
        Log(LogLevel::Error, "%s not taken: still serving as before", configPath.c_str());
        sd_notify(0, "READY=1");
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
      sd_notify(0, "READY=1");
      continue;
    }
    Log(LogLevel::Info, "stopping (%s)", received == SIGTERM ? "SIGTERM" : "SIGINT");
    sd_notify(0, "STOPPING=1");
    break;
  }
  running.clear();
  history.reset();  // writes what waits
  owners.clear();   // each closes its board
  Log(LogLevel::Info, "stopped; the boards are closed");
  return 0;
}
