// SPDX-License-Identifier: MIT
// The [mqtt] section: which broker the MQTT front-end publishes the units on, and how it logs
// in. The units, the interval and whether the upgrade is taken come from [service].
#pragma once

#include <string>

namespace tolvard {

struct MqttSettings {
  bool enabled = false;
  std::string host = "localhost";
  int port = 1883;
  std::string clientId;  // empty: tolvard-<machine>
  // Every topic is prefix/machine/...: one prefix for the plant, one machine level for each
  // computer publishing below it.
  std::string prefix = "tolvar";
  std::string machine;       // empty: the host name up to its first dot
  std::string username;      // empty: none
  std::string passwordFile;  // the password is its first line, from a private file of the user
  std::string caFile;        // set: TLS, checking the broker's certificate against this CA
  std::string certFile;      // client certificate and its key, both or neither
  std::string keyFile;
  int keepaliveSeconds = 30;
  int authRetries = 3;     // a broker refusing our credentials is tried this often more
  bool discovery = false;  // Home Assistant's discovery configs published (home_assistant.h)
  std::string discoveryPrefix = "homeassistant";
};

}  // namespace tolvard
