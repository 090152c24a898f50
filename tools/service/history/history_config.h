// SPDX-License-Identifier: MIT
// The reader of the configuration's [history] section.
#pragma once

#include <toml.hpp>

#include "config_reader.h"

namespace tolvard {

struct Config;
void ReadHistory(ConfigReader& reader, const toml::value& section, Config& config);

}  // namespace tolvard
