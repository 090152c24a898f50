// SPDX-License-Identifier: MIT
// The topics below a machine's root (prefix/machine, machine_id.h) and the JSON each one carries.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

namespace tolvard {

// root/status: the front-end's own "online" or "offline".
std::string BridgeStatusTopic(const std::string& root);
// root/unitN/leaf.
std::string UnitTopic(const std::string& root, int32_t unit, const std::string& leaf);

// The values of the state topics; the time they were seen is added when they are published.
nlohmann::json InputsValue(uint16_t inputs);
nlohmann::json ByteValue(uint8_t value);
nlohmann::json CountValue(int32_t count);
nlohmann::json FirmwareValue(const std::string& version, const std::string& detail);
nlohmann::json StatusValue(const std::string& state, const std::string& detail);

// value with "ts": time, as the text published.
std::string Stamped(nlohmann::json value, const std::string& time);

// The answer on root/unitN/result to a command taken from `leaf`.
std::string RefusedResult(const std::string& leaf, const nlohmann::json& id,
                          const std::string& error, const std::string& time);
std::string BoardResult(const std::string& leaf, const nlohmann::json& id, int32_t result,
                        const std::string& time);

}  // namespace tolvard
