// SPDX-License-Identifier: MIT
// tolvard's configuration: one TOML file, a section per part of the service. [service] holds
// what the unit owners do, [local] the local socket, and each front-end has its own. Every fault is
// reported with the file and line it stands on, all of them at once, so a fixed file passes the
// next time.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config_fault.h"
#include "history_settings.h"
#include "modbus_settings.h"
#include "mqtt_settings.h"
#include "panel/panel_settings.h"
#include "unit_owner.h"

namespace tolvard {

// /etc/tolvar/tolvard.conf; on Windows %ProgramData%\TOLVAR\tolvard.conf.
std::string DefaultConfigPath();
constexpr const char* SystemRuntimeDirectory = "/run/tolvar";
// The local API's named pipe on Windows.
constexpr const char* DefaultPipeName = "\\\\.\\pipe\\tolvard";

struct ServiceSettings {
  std::vector<int32_t> units;  // empty: every unit
  OwnerSettings owner;
  bool allowUpgrade = false;
};

struct LocalSettings {
  bool enabled = true;
  std::string socket;  // empty: the default for the user the service runs as
  std::string group;   // members may use the socket besides the service's user and root
  std::size_t maxClients = 32;
  std::size_t maxLine = 4096;          // bytes of a request before its newline
  std::size_t maxUnread = 256 * 1024;  // bytes of answers a client may leave unread
  std::chrono::seconds idle{300};      // without a complete request, unless subscribed
};

struct Config {
  ServiceSettings service;
  LocalSettings local;
  MqttSettings mqtt;
  ModbusSettings modbus;
  PanelSettings panel;
  HistorySettings history;
};

// Reads path into config (starting from the defaults). False with faults, in line order,
// when anything in it is wrong; config is then left as it was.
bool LoadConfig(const std::string& path, Config& config, std::vector<ConfigFault>& faults);
// The same, from text that names itself file.
bool ParseConfig(const std::string& text, const std::string& file, Config& config,
                 std::vector<ConfigFault>& faults);

// What the command line sets, which wins over the file's values.
struct ConfigOverrides {
  std::optional<std::string> socket;
  std::optional<std::string> group;
  std::optional<int64_t> intervalMs;
  std::optional<bool> allowUpgrade;
  std::optional<panel::ListenAddress> panel;  // turns the panel on, listening there
  void ApplyTo(Config& config) const;
};

// The service's own directory for what it keeps while it runs (the socket, the panel's token):
// $XDG_RUNTIME_DIR/tolvar, else /run/tolvar for root and /tmp/tolvar-UID for another user;
// %ProgramData%\TOLVAR on Windows.
// The announcement directory of the simulator is $XDG_RUNTIME_DIR/tolvar too: no name kept
// there ends in .board, so no search for boards takes one for a board, and no simulator
// removes it.
std::string RuntimeDirectory();

// The socket path to use: the configured one, else RuntimeDirectory()/tolvard.sock (on Windows
// the pipe DefaultPipeName).
std::string SocketPath(const LocalSettings& local);

}  // namespace tolvard
