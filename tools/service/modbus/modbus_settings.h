// SPDX-License-Identifier: MIT
// The [modbus] section: where the Modbus TCP front-end listens, whom it admits, and its bounds.
// Off unless enabled; on the loopback address and an unprivileged port unless told otherwise.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "client_network.h"

namespace tolvard {

struct ModbusSettings {
  bool enabled = false;
  std::string listen = "127.0.0.1";  // an IPv4 or IPv6 address; "::" takes both families
  uint16_t port = 1502;              // 502 needs CAP_NET_BIND_SERVICE
  // Clients whose address lies in none of these are closed at once.
  std::vector<ClientNetwork> allow = LoopbackNetworks();
  bool readOnly = false;                 // every write answered with exception 01
  std::size_t maxConnections = 16;       // a further one is closed at once
  std::chrono::seconds idle{60};         // without a complete request: closed
  std::chrono::milliseconds wait{2000};  // for a unit owner to carry out a command
};

}  // namespace tolvard
