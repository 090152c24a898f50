// SPDX-License-Identifier: MIT
// A unit's snapshot as the JSON the page and the API show.
#pragma once

#include <nlohmann/json.hpp>

#include "unit_watch.h"

namespace panel {

nlohmann::json UnitJson(const unitwatch::UnitSnapshot& snapshot);

// The action names of the counter URLs, as SetCounter's codes; -1 for an unknown name.
int32_t CounterActionOfName(const std::string& name);

}  // namespace panel
