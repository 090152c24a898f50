// SPDX-License-Identifier: MIT
#include "panel_config.h"

#include "service_config.h"

namespace tolvard {

namespace {

void ReadHosts(ConfigReader& reader, const toml::value& v, std::vector<std::string>& out) {
  if (!v.is_array()) {
    reader.Fault(v, "allowed-hosts must be a list of host names, such as [\"panel7.plant\"]");
    return;
  }
  std::vector<std::string> hosts;
  bool good = true;
  for (const toml::value& item : v.as_array()) {
    const std::string name = item.is_string() ? item.as_string().str : "";
    if (name.empty() || name.find_first_of(" /:@[]") != std::string::npos) {
      reader.Fault(item, "allowed-hosts takes host names or addresses without a port, not " +
                             toml::format(item));
      good = false;
      continue;
    }
    hosts.push_back(name);
  }
  if (good) out = hosts;
}

}  // namespace

std::string PanelAccessFault(const PanelSettings& panel) {
  const std::string& address = panel.listen.address;
  if (panel.noToken && !panel.tokenFile.empty()) {
    return "no-token and token-file together: choose one";
  }
  if (panel.noToken && !panel::IsLoopback(address)) {
    return "no-token is taken on a loopback address only: listening on " + address +
           " lets other machines reach the panel";
  }
  // A token made at start is kept on this machine only; another machine's user needs one
  // given beforehand.
  if (!panel::IsLoopback(address) && panel.tokenFile.empty()) {
    return "listening on " + address +
           " lets other machines reach the panel: give a token with token-file";
  }
  return "";
}

void ReadPanel(ConfigReader& reader, const toml::value& section, Config& config) {
  PanelSettings& p = config.panel;
  const toml::value* listenAt = nullptr;
  const toml::value* noTokenAt = nullptr;
  const toml::value* fleetControlAt = nullptr;
  bool good = true;
  reader.Keys(section, "panel", [&](const std::string& key, const toml::value& v) {
    int64_t number = 0;
    std::string text;
    if (key == "enabled") {
      reader.Boolean(v, key, p.enabled);
    } else if (key == "listen") {
      listenAt = &v;
      if (!reader.Text(v, key, text)) {
        good = false;
      } else if (!panel::SplitListen(text, p.listen)) {
        reader.Fault(v,
                     "listen takes ADDR:PORT (an IPv6 address in brackets), such as "
                     "\"127.0.0.1:8470\", not '" +
                         text + "'");
        good = false;
      }
    } else if (key == "token-file") {
      if (!reader.Text(v, key, text)) {
        good = false;
      } else if (text.empty() || text[0] != '/') {
        reader.Fault(v, "token-file must be an absolute path");
        good = false;
      } else {
        p.tokenFile = text;
      }
    } else if (key == "no-token") {
      noTokenAt = &v;
      good = reader.Boolean(v, key, p.noToken) && good;
    } else if (key == "allowed-hosts") {
      ReadHosts(reader, v, p.allowedHosts);
    } else if (key == "fleet") {
      reader.Boolean(v, key, p.fleet);
    } else if (key == "fleet-control") {
      fleetControlAt = &v;
      reader.Boolean(v, key, p.fleetControl);
    } else if (key == "command-wait") {
      if (reader.Integer(v, key, 100, 60000, number)) {
        p.commandWait = std::chrono::milliseconds(number);
      }
    } else if (key == "token") {
      // Refused with the reason: the configuration is there for others to read.
      reader.Fault(v,
                   "the token is never written in the configuration: put it in a file of "
                   "its own, named by token-file");
    } else {
      return false;
    }
    return true;
  });
  if (fleetControlAt != nullptr && p.fleetControl && !p.fleet) {
    reader.Fault(*fleetControlAt, "fleet-control needs the fleet page: fleet = true");
  }
  if (!good) return;  // the rules below would only repeat what is said already
  const std::string fault = PanelAccessFault(p);
  if (!fault.empty()) {
    const toml::value* at = p.noToken && noTokenAt ? noTokenAt : listenAt;
    reader.Fault(at ? *at : section, fault);
  }
}

}  // namespace tolvard
