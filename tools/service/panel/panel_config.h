// SPDX-License-Identifier: MIT
// The reader of [panel] in tolvard's configuration, and the rules on who may reach the panel
// that its settings must keep however they were given.
#pragma once

#include <string>
#include <toml.hpp>

#include "config_reader.h"
#include "panel_settings.h"

namespace tolvard {

struct Config;

void ReadPanel(ConfigReader& reader, const toml::value& section, Config& config);

// Why the panel may not serve as set (an address other machines reach without a token, no
// token with one given, ...), or "" when it may.
std::string PanelAccessFault(const PanelSettings& panel);

}  // namespace tolvard
