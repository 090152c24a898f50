// SPDX-License-Identifier: MIT
#include "home_assistant.h"

#include "bridge_payloads.h"
#include "tolvar_version.h"

namespace tolvard {

using nlohmann::json;

namespace {

// The unit's topic and word for each entity's availability: the service must be online and,
// for what the board reports, the board present.
constexpr const char* UnitAvailable =
    "{{ 'online' if value_json.state == 'present' else 'offline' }}";

std::string Node(const DiscoveryNames& names) { return "tolvar_" + names.machine; }

struct Entity {
  const char* component;
  std::string object;  // unit1_din_0: the config topic's object id and the unique id's tail
  json config;
  // What the board reports is there while the board is; the unit's state is there regardless.
  bool ofTheBoard = true;
};

json Device(const DiscoveryNames& names, int32_t unit, const std::string& firmware) {
  const std::string id = Node(names) + "_unit" + std::to_string(unit);
  json device = {{"identifiers", json::array({id})},
                 {"name", names.machine + " unit " + std::to_string(unit)},
                 {"manufacturer", "TOLVAR"},
                 {"model", "Digital I/O board"}};
  if (!firmware.empty()) device["sw_version"] = firmware;
  return device;
}

std::vector<Entity> Entities(const DiscoveryNames& names, int32_t unit) {
  const auto topic = [&](const std::string& leaf) { return UnitTopic(names.root, unit, leaf); };
  const std::string prefix = "unit" + std::to_string(unit) + "_";
  std::vector<Entity> entities;
  for (int bit = 0; bit < 16; ++bit) {
    const std::string b = std::to_string(bit);
    entities.push_back({"binary_sensor",
                        prefix + "din_" + b,
                        {{"name", "Input " + b},
                         {"state_topic", topic("din/" + b)},
                         {"payload_on", "ON"},
                         {"payload_off", "OFF"}}});
  }
  for (int bit = 0; bit < 8; ++bit) {
    const std::string b = std::to_string(bit);
    entities.push_back({"switch",
                        prefix + "dout_" + b,
                        {{"name", "Output " + b},
                         {"state_topic", topic("dout/" + b)},
                         {"command_topic", topic("dout/" + b + "/set")},
                         {"payload_on", "ON"},
                         {"payload_off", "OFF"},
                         {"qos", 1},  // as the front-end takes commands: each carried out once
                         {"retain", false}}});
  }
  for (int counter = 0; counter < 2; ++counter) {
    const std::string c = std::to_string(counter);
    // A counter only counts up, and a reset takes it back to 0: total_increasing is what Home
    // Assistant reads a decrease as, the start of a new count.
    entities.push_back({"sensor",
                        prefix + "counter_" + c,
                        {{"name", "Counter " + c},
                         {"state_topic", topic("counter/" + c)},
                         {"value_template", "{{ value_json.count }}"},
                         {"state_class", "total_increasing"}}});
  }
  entities.push_back({"sensor",
                      prefix + "firmware",
                      {{"name", "Firmware"},
                       {"state_topic", topic("firmware")},
                       {"value_template", "{{ value_json.version }}"},
                       {"entity_category", "diagnostic"}}});
  entities.push_back({"sensor",
                      prefix + "state",
                      {{"name", "State"},
                       {"state_topic", topic("status")},
                       {"value_template", "{{ value_json.state }}"},
                       {"entity_category", "diagnostic"}},
                      false});
  return entities;
}

std::string ConfigTopic(const DiscoveryNames& names, const Entity& entity) {
  return names.discoveryPrefix + "/" + entity.component + "/" + Node(names) + "/" + entity.object +
         "/config";
}

}  // namespace

std::vector<DiscoveryConfig> UnitDiscovery(const DiscoveryNames& names, int32_t unit,
                                           const std::string& firmware) {
  const json device = Device(names, unit, firmware);
  const json service = {{"topic", BridgeStatusTopic(names.root)},
                        {"payload_available", "online"},
                        {"payload_not_available", "offline"}};
  const json board = {{"topic", UnitTopic(names.root, unit, "status")},
                      {"value_template", UnitAvailable},
                      {"payload_available", "online"},
                      {"payload_not_available", "offline"}};
  std::vector<DiscoveryConfig> configs;
  for (Entity& entity : Entities(names, unit)) {
    json& config = entity.config;
    config["unique_id"] = Node(names) + "_" + entity.object;
    config["device"] = device;
    config["origin"] = {{"name", "tolvard"}, {"sw_version", TOLVAR_VERSION_TEXT}};
    if (entity.ofTheBoard) {
      config["availability"] = json::array({service, board});
      config["availability_mode"] = "all";
    } else {
      config["availability"] = json::array({service});
    }
    configs.push_back({ConfigTopic(names, entity), std::move(config)});
  }
  return configs;
}

std::set<std::string> DiscoveryTopics(const DiscoveryNames& names,
                                      const std::vector<int32_t>& units) {
  std::set<std::string> topics;
  for (int32_t unit : units) {
    for (const Entity& entity : Entities(names, unit)) topics.insert(ConfigTopic(names, entity));
  }
  return topics;
}

std::string DiscoverySubscription(const DiscoveryNames& names) {
  return names.discoveryPrefix + "/+/" + Node(names) + "/+/config";
}

bool IsDiscoveryTopic(const DiscoveryNames& names, const std::string& topic) {
  // DISCOVERY/<component>/<node>/<object>/config, with our node.
  const std::string head = names.discoveryPrefix + "/";
  const std::string tail = "/config";
  if (topic.size() <= head.size() + tail.size() || topic.compare(0, head.size(), head) != 0 ||
      topic.compare(topic.size() - tail.size(), tail.size(), tail) != 0) {
    return false;
  }
  const std::string levels = topic.substr(head.size(), topic.size() - head.size() - tail.size());
  const auto first = levels.find('/');
  const auto last = levels.rfind('/');
  // A component, our node and an object, none of them empty.
  return first != std::string::npos && first > 0 && last != first && last + 1 < levels.size() &&
         levels.substr(first + 1, last - first - 1) == Node(names) &&
         levels.find('/', last + 1) == std::string::npos;
}

}  // namespace tolvard
