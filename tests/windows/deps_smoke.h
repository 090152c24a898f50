// SPDX-License-Identifier: MIT
// The checks of deps_smoke, one file per library: each drives its library once over loopback
// and reports through check_lines.h.
#pragma once

#include <string>

namespace depssmoke {

// Every wait on the other side of a connection ends within this; on loopback it takes
// milliseconds.
constexpr int BoundSeconds = 30;

// cpp-httplib serves a JSON document (nlohmann-json) on 127.0.0.1 and fetches it back.
void CheckHttp();
// libmodbus answers a read of holding registers from a client of its own.
void CheckModbus();
// libmosquitto connects to the broker at host:port, subscribes, and receives what it publishes
// there, on the network thread of its own.
void CheckMqtt(const std::string& host, int port);

}  // namespace depssmoke
