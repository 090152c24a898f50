// SPDX-License-Identifier: MIT
// What the MQTT front-end publishes of one unit: its snapshot offered, topic by topic, to the
// latest state. Only what the board reports or what was set through the service is published;
// what is not known is published as null.
#pragma once

#include <string>

#include "latest_state.h"
#include "unit_watch.h"

namespace tolvard {

// The unit's state, detail and values, as far as the snapshot knows them: the whole bytes and
// each bit on a topic of its own (din/0..15, dout/0..7 as ON or OFF).
// root: prefix/machine.
void OfferUnit(LatestState& latest, const std::string& root, const unitwatch::UnitSnapshot& unit);

// The status payload's detail: the state in words, and the open error when there was one.
std::string StatusDetail(const unitwatch::UnitSnapshot& unit);

}  // namespace tolvard
