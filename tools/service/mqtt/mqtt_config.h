// SPDX-License-Identifier: MIT
// Reading the [mqtt] section, and the files it names once the front-end starts.
#pragma once

#include <string>
#include <toml.hpp>

#include "config_reader.h"
#include "mqtt_settings.h"
#include "service_config.h"

namespace tolvard {

// Each key of [mqtt] checked into config.mqtt, with the keys that need each other.
void ReadMqtt(ConfigReader& reader, const toml::value& section, Config& config);

// This computer's host name; "" when it has none.
std::string ThisHostName();

// Fills the machine id and the client id that were left empty from the host's name; false with
// error set when the host's name gives no machine id.
bool ApplyHostDefaults(MqttSettings& settings, const std::string& hostname, std::string& error);

// The password (the first line of a private file of the user running the service) and the
// TLS files, read as the front-end starts. False with error naming the file and why.
bool ReadLoginFiles(const MqttSettings& settings, std::string& password, std::string& error);

}  // namespace tolvard
