// SPDX-License-Identifier: MIT
#include "unit_topics.h"

#include <cstring>

#include "bridge_payloads.h"
#include "counter_action_text.h"

using nlohmann::json;
using unitwatch::UnitSnapshot;
using unitwatch::UnitState;

namespace {

// Turns a unit's snapshot into the JSON values offered to LatestState, one topic for each aspect
// of the unit. OfferUnit decides which topics the snapshot can support, and CounterValue adds to a
// count just those settings that are known, leaving out the keys of the others.
json CounterValue(const UnitSnapshot& unit, int counter) {
  json value = CountValue(unit.counts[counter]);
  const unitwatch::CounterSettings& set = unit.counters[counter];
  if (set.running) value["running"] = *set.running;
  if (set.edge) value["edge"] = CounterActionValue(*set.edge);
  if (set.debounce) value["debounce"] = *set.debounce;
  return value;
}

}  // namespace

// Adds the system's text for openError in brackets, for example " (Permission denied)" for EACCES,
// except when the unit was not found.
std::string StatusDetail(const UnitSnapshot& unit) {
  std::string detail = unitwatch::UnitStateWords(unit.state);
  if (unit.openError != 0 && unit.state != UnitState::NotFound) {
    detail += std::string(" (") + std::strerror(unit.openError) + ")";
  }
  return detail;
}

void OfferUnit(LatestState& latest, const std::string& prefix, const UnitSnapshot& unit) {
  if (unit.state == UnitState::Unchecked) return;
  const auto topic = [&](const char* leaf) { return UnitTopic(prefix, unit.unit, leaf); };
  latest.Offer(topic("status"),
               StatusValue(unitwatch::UnitStateName(unit.state), StatusDetail(unit)));
  if (unit.hasVersion) latest.Offer(topic("firmware"), FirmwareValue(unit.version, unit.detail));
  // Offered even without current values, with null when no default is known.
  latest.Offer(topic("dout_default"),
               unit.defaultSet ? ByteValue(*unit.defaultSet) : json{{"value", nullptr}});
  // Without values the input, output and counter topics are skipped rather than offered as zeros.
  if (!unit.hasValues) return;
  latest.Offer(topic("din"), InputsValue(unit.din));
  latest.Offer(topic("dout"), ByteValue(unit.dout));
  latest.Offer(topic("counter/0"), CounterValue(unit, 0));
  latest.Offer(topic("counter/1"), CounterValue(unit, 1));
}
