// SPDX-License-Identifier: MIT
// No service on Windows yet: every unit is opened through the library.
#include "service_link.h"

std::string DefaultSocketPath() { return ""; }

ServiceReach ReachService(const std::string&) {
  ServiceReach reach;
  reach.name = "no-service";
  reach.why = "tolvard is not available on Windows";
  return reach;
}

bool ServiceServes(const ServiceLink&, int32_t) { return false; }
std::string ServicePath(const ServiceLink&) { return ""; }
BoardOpen OpenThroughService(ServiceLink&, int32_t unit) { return OpenDirect(unit); }
nlohmann::json AskService(ServiceLink&, const nlohmann::json&) {
  throw ServiceFailure{ExitNoBoard, 0, "no-service", "tolvard is not available on Windows"};
}
