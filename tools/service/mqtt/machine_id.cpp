// SPDX-License-Identifier: MIT
#include "machine_id.h"

namespace tolvard {

bool ValidMachineId(const std::string& id) {
  if (id.empty() || id.size() > MaxMachineId) return false;
  for (char c : id) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool digit = c >= '0' && c <= '9';
    if (!letter && !digit && c != '_' && c != '-') return false;
  }
  return true;
}

std::string MachineIdOfHost(const std::string& hostname) {
  const std::string label = hostname.substr(0, hostname.find('.'));
  return ValidMachineId(label) ? label : "";
}

std::string MachineRoot(const std::string& prefix, const std::string& machine) {
  return prefix + "/" + machine;
}

}  // namespace tolvard
