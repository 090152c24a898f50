// SPDX-License-Identifier: MIT
// The front-ends the configuration switches on, made in one place, so the service starts,
// restarts and stops all of them alike.
#pragma once

#include "front_end.h"
#include "service_config.h"

namespace tolvard {

// One of each front-end the configuration enables, none started yet.
FrontEnds MakeFrontEnds(const Config& config, const ServiceParts& parts);

}  // namespace tolvard
