// SPDX-License-Identifier: MIT
// The machine id: the one topic level that tells the computers publishing below a prefix
// apart. It is also Home Assistant's node id and part of every unique id, which allow only
// letters, digits, '_' and '-'; so a machine id is made of those alone (1 to 64 of them), and
// is then safe as a topic level, in a subscription with +, in a URL and in a page.
#pragma once

#include <string>

namespace tolvard {

constexpr std::size_t MaxMachineId = 64;

bool ValidMachineId(const std::string& id);

// The machine id a host name gives: its first label ("panel7" of "panel7.plant.example").
// Empty when that is no valid machine id.
std::string MachineIdOfHost(const std::string& hostname);

// prefix/machine: the level every topic of that machine goes below.
std::string MachineRoot(const std::string& prefix, const std::string& machine);

}  // namespace tolvard
