// SPDX-License-Identifier: MIT
// What the bridge publishes of one unit: its snapshot offered, topic by topic, to the latest
// state. Only what the board reports or what was set through the bridge is published; what is
// not known is left out (or, for the default, published as null).
#pragma once

#include <string>

#include "latest_state.h"
#include "unit_watch.h"

// The unit's state, detail and values, as far as the snapshot knows them.
void OfferUnit(LatestState& latest, const std::string& prefix, const unitwatch::UnitSnapshot& unit);

// The status payload's detail: the state in words, and the open error when there was one.
std::string StatusDetail(const unitwatch::UnitSnapshot& unit);
