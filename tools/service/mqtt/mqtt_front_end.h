// SPDX-License-Identifier: MIT
// The MQTT front-end: the service's units published on a broker, and the commands sent there
// handed to the units' owners. While it is connected it subscribes to the hub for every unit
// (so the pollers read the boards while somebody is published to) and offers each change to
// the latest state; with the broker away the pollers may go idle. Three threads, none of which
// waits on another: the session's network thread takes commands and submits them, the pollers
// only hand changes and results over, and a publishing thread of its own offers and publishes
// them.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "front_end.h"
#include "home_assistant.h"
#include "latest_state.h"
#include "mqtt_session.h"
#include "mqtt_settings.h"

namespace tolvard {

class MqttFrontEnd : public FrontEnd {
 public:
  MqttFrontEnd(const ServiceParts& parts, MqttSettings settings);
  ~MqttFrontEnd() override;  // Stop()
  MqttFrontEnd(const MqttFrontEnd&) = delete;
  MqttFrontEnd& operator=(const MqttFrontEnd&) = delete;

  const char* Name() const override { return "mqtt"; }
  // Reads the password and TLS files and starts connecting; the broker is reached (or not)
  // afterwards, so a broker that is away or refuses the login stops no other front-end.
  bool Start(std::string& error) override;
  std::string Where() const override;
  // Says offline, disconnects, and leaves the hub; results still to come are dropped.
  void Stop() override;

  struct Outbox;  // what the pollers hand to the publishing thread

 private:
  void Take(const std::string& topic, const std::string& payload, bool retained);
  void Connected();
  void Lost();
  void Answer(int32_t unit, const std::string& payload);
  void PublishChanges();
  void OfferDiscovery(const unitwatch::UnitSnapshot& unit);

  SnapshotHub& hub_;
  const std::map<int32_t, UnitOwner*> owners_;
  MqttSettings settings_;  // with the host's defaults once started
  std::string root_;       // prefix/machine, once started
  DiscoveryNames discovery_;
  std::set<std::string> keptConfigs_;  // the discovery configs published: none while it is off
  std::map<int32_t, std::string> firmwareOffered_;  // the publishing thread's: in each unit's
                                                    // configs since the connection
  const bool allowUpgrade_;
  std::unique_ptr<MqttSession> session_;
  std::unique_ptr<LatestState> latest_;
  std::shared_ptr<Outbox> outbox_;
  std::optional<SnapshotHub::Token> hubToken_;  // the network thread's, then Stop's
  std::atomic<bool> stopping_{false};
  std::thread publisher_;
};

}  // namespace tolvard
