// SPDX-License-Identifier: MIT
// Home Assistant's MQTT discovery: one device per unit, with an entity for each input (binary
// sensor), each output (switch, through the per-bit set topics), each counter and the firmware
// (sensors) and the unit's state, each described by a retained config message below the
// discovery prefix. The entities read the unit's own state topics, so nothing is published twice.
//
// Every config of a machine is below DISCOVERY/<component>/tolvar_<machine>/: the front-end
// subscribes there and clears any config of its own it no longer publishes (discovery switched
// off, a unit no longer served).
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

namespace tolvard {

struct DiscoveryNames {
  std::string discoveryPrefix;  // "homeassistant"
  std::string machine;
  std::string root;  // prefix/machine, where the unit topics are
};

struct DiscoveryConfig {
  std::string topic;
  nlohmann::json payload;
};

// Every config of the unit; firmware is the version last read from its board, or empty while
// none was (the device then has no sw_version).
std::vector<DiscoveryConfig> UnitDiscovery(const DiscoveryNames& names, int32_t unit,
                                           const std::string& firmware);

// The config topics UnitDiscovery gives for each of units.
std::set<std::string> DiscoveryTopics(const DiscoveryNames& names,
                                      const std::vector<int32_t>& units);

// The subscription that sees every config of the machine, and whether topic is one of them.
std::string DiscoverySubscription(const DiscoveryNames& names);
bool IsDiscoveryTopic(const DiscoveryNames& names, const std::string& topic);

}  // namespace tolvard
