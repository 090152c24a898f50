// SPDX-License-Identifier: MIT
// tolvarctl's way to tolvard: its local API, JSON lines on a Unix socket. POSIX only for now
// (service_link_posix.cpp); on Windows no service is ever reached (service_link_windows.cpp).
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "board.h"

struct ServiceLink;

// What came of looking for the service at a socket.
struct ServiceReach {
  std::shared_ptr<ServiceLink> link;  // set when it answered and serves this user
  bool refused = false;  // it answered, and refused this user (or every place is taken)
  int64_t code = 0;      // the service's error code when refused, else errno or 0
  std::string name;      // "not-permitted", "too-many-clients", "no-service"
  std::string why;       // in words, for messages
};

// $XDG_RUNTIME_DIR/tolvar/tolvard.sock when it exists, else /run/tolvar/tolvard.sock.
std::string DefaultSocketPath();
// Connects to the socket and greets the service, within bounds.
ServiceReach ReachService(const std::string& path);
bool ServiceServes(const ServiceLink& link, int32_t unit);
std::string ServicePath(const ServiceLink& link);
// The unit as the service reads it now; its calls are the service's requests. Throws
// ServiceFailure when the service stops answering.
BoardOpen OpenThroughService(ServiceLink& link, int32_t unit);
// One request to the service and its answer (result or error). Throws ServiceFailure when
// the service stops answering.
nlohmann::json AskService(ServiceLink& link, const nlohmann::json& request);
