// SPDX-License-Identifier: MIT
#include "front_ends.h"

#include "local_api.h"
#include "modbus_server.h"
#include "mqtt_front_end.h"
#include "panel/panel_front_end.h"

namespace tolvard {

FrontEnds MakeFrontEnds(const Config& config, const ServiceParts& parts) {
  FrontEnds made;
  if (config.local.enabled) made.push_back(std::make_unique<LocalApi>(parts, config.local));
  if (config.mqtt.enabled) made.push_back(std::make_unique<MqttFrontEnd>(parts, config.mqtt));
  if (config.modbus.enabled) made.push_back(std::make_unique<ModbusServer>(parts, config.modbus));
  if (config.panel.enabled) {
    made.push_back(std::make_unique<PanelFrontEnd>(parts, config.panel, config.mqtt));
  }
  return made;
}

}  // namespace tolvard
