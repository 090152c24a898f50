// SPDX-License-Identifier: MIT
// The reader of the [modbus] section of tolvard's configuration.
#pragma once

#include <toml.hpp>

#include "config_reader.h"
#include "service_config.h"

namespace tolvard {

// Stores each good key of section into config.modbus; a fault for each bad one.
void ReadModbusSection(ConfigReader& reader, const toml::value& section, Config& config);

}  // namespace tolvard
