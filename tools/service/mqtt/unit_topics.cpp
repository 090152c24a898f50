// SPDX-License-Identifier: MIT
#include "unit_topics.h"

#include <cstring>

#include "bridge_payloads.h"
#include "counter_action_text.h"

namespace tolvard {

using nlohmann::json;
using unitwatch::UnitSnapshot;
using unitwatch::UnitState;

namespace {

// Every key always, null while the board has not been told it since it was opened.
json CounterValue(const UnitSnapshot& unit, int counter) {
  json value = CountValue(unit.counts[counter]);
  const unitwatch::CounterSettings& set = unit.counters[counter];
  value["running"] = set.running ? json(*set.running) : json(nullptr);
  value["edge"] = set.edge ? json(CounterActionValue(*set.edge)) : json(nullptr);
  value["debounce"] = set.debounce ? json(*set.debounce) : json(nullptr);
  return value;
}

void OfferBits(LatestState& latest, const std::string& root, int32_t unit, const char* leaf,
               unsigned value, int bits) {
  for (int bit = 0; bit < bits; ++bit) {
    latest.OfferWord(UnitTopic(root, unit, std::string(leaf) + "/" + std::to_string(bit)),
                     (value >> bit) & 1u ? "ON" : "OFF");
  }
}

}  // namespace

std::string StatusDetail(const UnitSnapshot& unit) {
  std::string detail = unitwatch::UnitStateWords(unit.state);
  if (unit.openError != 0 && unit.state != UnitState::NotFound) {
    detail += std::string(" (") + std::strerror(unit.openError) + ")";
  }
  return detail;
}

void OfferUnit(LatestState& latest, const std::string& root, const UnitSnapshot& unit) {
  if (unit.state == UnitState::Unchecked) return;
  const auto topic = [&](const char* leaf) { return UnitTopic(root, unit.unit, leaf); };
  latest.Offer(topic("status"),
               StatusValue(unitwatch::UnitStateName(unit.state), StatusDetail(unit)));
  if (unit.hasVersion) latest.Offer(topic("firmware"), FirmwareValue(unit.version, unit.detail));
  latest.Offer(topic("dout_default"),
               unit.defaultSet ? ByteValue(*unit.defaultSet) : json{{"value", nullptr}});
  if (!unit.hasValues) return;
  latest.Offer(topic("din"), InputsValue(unit.din));
  OfferBits(latest, root, unit.unit, "din", unit.din, 16);
  latest.Offer(topic("dout"), ByteValue(unit.dout));
  OfferBits(latest, root, unit.unit, "dout", unit.dout, 8);
  latest.Offer(topic("counter/0"), CounterValue(unit, 0));
  latest.Offer(topic("counter/1"), CounterValue(unit, 1));
}

}  // namespace tolvard
