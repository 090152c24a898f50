// SPDX-License-Identifier: MIT
#include "fleet_watch.h"

#include <vector>

#include "bridge_payloads.h"
#include "machine_id.h"
#include "mqtt_config.h"

namespace fleet {

namespace {

using nlohmann::json;

// The topics of every machine the page shows; the result topics only for the commands.
std::vector<std::string> Subscriptions(const std::string& prefix, bool control) {
  std::vector<std::string> topics = {prefix + "/+/status"};
  for (const char* leaf : {"status", "din", "dout", "firmware"}) {
    topics.push_back(prefix + "/+/+/" + leaf);
  }
  if (control) topics.push_back(prefix + "/+/+/result");
  return topics;
}

}  // namespace

FleetWatch::FleetWatch(tolvard::MqttSettings settings, bool control, FleetState& state)
    : settings_(std::move(settings)), control_(control), state_(state) {
  // Beside the MQTT front-end's own connection: another client id.
  settings_.clientId += "-fleet";
}

FleetWatch::~FleetWatch() { Stop(); }

bool FleetWatch::Start(std::string& error) {
  std::string password;
  if (!tolvard::ReadLoginFiles(settings_, password, error)) return false;
  session_ = std::make_unique<tolvard::MqttSession>(settings_, password,
                                                    Subscriptions(settings_.prefix, control_),
                                                    tolvard::SessionRole{"panel: fleet", false});
  if (!session_->Configure(error)) {
    session_.reset();
    return false;
  }
  tolvard::MqttSession::Handlers handlers;
  handlers.message = [this](const std::string& topic, const std::string& payload, bool) {
    Take(topic, payload);
  };
  handlers.connected = [this] { state_.Link(true); };
  handlers.lost = [this] { state_.Link(false); };
  session_->Start(std::move(handlers));
  return true;
}

// After the panel's requests are over: none is in Drive by now.
void FleetWatch::Stop() {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    stopped_ = true;
    answered_.notify_all();
  }
  if (session_) session_->Stop();
  session_.reset();
}

std::string FleetWatch::Where() const {
  return "the broker " + settings_.host + ":" + std::to_string(settings_.port) + " below " +
         settings_.prefix;
}

// The network thread, for each message.
void FleetWatch::Take(const std::string& topic, const std::string& payload) {
  const std::string tail = "/result";
  if (topic.size() > tail.size() &&
      topic.compare(topic.size() - tail.size(), tail.size(), tail) == 0) {
    const json answer = json::parse(payload, nullptr, false);
    if (!answer.is_object() || !answer.contains("id") || !answer["id"].is_string()) return;
    std::lock_guard<std::mutex> guard(mutex_);
    const auto waiting = waiting_.find(answer["id"].get<std::string>());
    if (waiting == waiting_.end()) return;
    waiting->second = answer;
    answered_.notify_all();
    return;
  }
  state_.Take(topic, payload);
}

Driven FleetWatch::Drive(const std::string& machine, int32_t unit, int bit, bool on,
                         std::chrono::milliseconds bound) {
  Driven driven;
  std::string id;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (waiting_.size() >= MostWaiting) {
      driven.end = Driven::End::Busy;
      return driven;
    }
    // Ids of this service's own: the answers to others' commands are not taken for ours.
    id = settings_.clientId + "-" + std::to_string(++nextId_);
    waiting_[id];
  }
  const std::string topic = tolvard::UnitTopic(tolvard::MachineRoot(settings_.prefix, machine),
                                               unit, "dout/" + std::to_string(bit) + "/set");
  const std::string payload = json{{"value", on ? "ON" : "OFF"}, {"id", id}}.dump();
  // At QoS 1, as the machines take their commands: carried out once.
  const bool sent = session_ && session_->Publish(topic, payload, false, 1);
  std::unique_lock<std::mutex> lock(mutex_);
  if (!sent) {
    waiting_.erase(id);
    driven.end = Driven::End::NotConnected;
    return driven;
  }
  answered_.wait_for(lock, bound, [&] { return waiting_[id].has_value() || stopped_; });
  std::optional<json> answer = waiting_[id];
  waiting_.erase(id);
  if (!answer) {
    driven.end = Driven::End::TimedOut;
    return driven;
  }
  driven.answer = *answer;
  return driven;
}

}  // namespace fleet
