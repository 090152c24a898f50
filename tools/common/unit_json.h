// SPDX-License-Identifier: MIT
// A unit's snapshot as the JSON every program shows it in: the panel's page and API, and
// tolvard's answers and events.
#pragma once

#include <nlohmann/json.hpp>

#include "unit_watch.h"

namespace unitwatch {

nlohmann::json UnitJson(const UnitSnapshot& snapshot);

}  // namespace unitwatch
