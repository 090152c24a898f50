// SPDX-License-Identifier: MIT
#include "modbus_config.h"

#include "socket_io.h"

namespace tolvard {

namespace {

void ReadAllow(ConfigReader& reader, const toml::value& v, std::vector<ClientNetwork>& out) {
  if (!v.is_array()) {
    reader.Fault(v, "allow must be a list of networks, such as [\"127.0.0.0/8\", \"::1/128\"]");
    return;
  }
  std::vector<ClientNetwork> networks;
  bool good = true;
  for (const toml::value& item : v.as_array()) {
    ClientNetwork network;
    std::string error;
    if (!item.is_string()) {
      reader.Fault(item, "a network of allow is a quoted text, such as \"192.168.4.0/24\"");
      good = false;
    } else if (!ParseClientNetwork(item.as_string().str, network, error)) {
      reader.Fault(item, error);
      good = false;
    } else {
      networks.push_back(network);
    }
  }
  // An empty list admits nobody: allowed, it keeps the front-end closed without disabling it.
  if (good) out = networks;
}

}  // namespace

void ReadModbusSection(ConfigReader& reader, const toml::value& section, Config& config) {
  ModbusSettings& m = config.modbus;
  reader.Keys(section, "modbus", [&](const std::string& key, const toml::value& v) {
    int64_t number = 0;
    if (key == "enabled") {
      reader.Boolean(v, key, m.enabled);
    } else if (key == "listen") {
      std::string address;
      if (!reader.Text(v, key, address)) return true;
      unsigned char bytes[16];
      if (inet_pton(AF_INET, address.c_str(), bytes) != 1 &&
          inet_pton(AF_INET6, address.c_str(), bytes) != 1) {
        reader.Fault(v, "listen must be an IPv4 or IPv6 address, such as \"127.0.0.1\" or \"::\"");
      } else {
        m.listen = address;
      }
    } else if (key == "port") {
      if (reader.Integer(v, key, 1, 65535, number)) m.port = static_cast<uint16_t>(number);
    } else if (key == "allow") {
      ReadAllow(reader, v, m.allow);
    } else if (key == "read-only") {
      reader.Boolean(v, key, m.readOnly);
    } else if (key == "max-connections") {
      if (reader.Integer(v, key, 1, 64, number))
        m.maxConnections = static_cast<std::size_t>(number);
    } else if (key == "idle") {
      if (reader.Integer(v, key, 1, 86400, number)) m.idle = std::chrono::seconds(number);
    } else if (key == "wait") {
      if (reader.Integer(v, key, 100, 60000, number)) m.wait = std::chrono::milliseconds(number);
    } else {
      return false;
    }
    return true;
  });
}

}  // namespace tolvard
