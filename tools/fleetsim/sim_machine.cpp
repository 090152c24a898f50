// SPDX-License-Identifier: MIT
#include "sim_machine.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <sys/socket.h>

#include <cstdio>

#include "TOLVAR.h"
#include "bridge_commands.h"
#include "bridge_payloads.h"
#include "latest_state.h"
#include "machine_id.h"
#include "time_text.h"
#include "unit_topics.h"

namespace fleetsim {

namespace {

using unitwatch::UnitSnapshot;

constexpr auto ConnectWait = std::chrono::seconds(10);  // for the broker's answer to a connect

// What the simulator's boards report of themselves.
UnitSnapshot FreshUnit(int32_t unit) {
  UnitSnapshot snapshot;
  snapshot.unit = unit;
  snapshot.state = unitwatch::UnitState::Present;
  snapshot.hasValues = true;
  snapshot.hasVersion = true;
  snapshot.version = "1.1.0";
  snapshot.detail = "2026-12-18";
  return snapshot;
}

// The unit's number in root/unitN/leaf, and leaf; 0 when topic is not one of a unit.
int32_t UnitOf(const std::string& root, const std::string& topic, std::string& leaf) {
  const std::string head = root + "/unit";
  if (topic.compare(0, head.size(), head) != 0 || topic.size() < head.size() + 3) return 0;
  const char digit = topic[head.size()];
  if (digit < '1' || digit > '9' || topic[head.size() + 1] != '/') return 0;
  leaf = topic.substr(head.size() + 2);
  return digit - '0';
}

}  // namespace

SimMachine::SimMachine(std::string id, const FleetOptions& options, const std::string& password,
                       FleetTally& tally, Say say)
    : id_(std::move(id)),
      root_(tolvard::MachineRoot(options.prefix, id_)),
      statusTopic_(tolvard::BridgeStatusTopic(root_)),
      options_(options),
      password_(password),
      tally_(tally),
      say_(std::move(say)) {
  for (int unit = 1; unit <= options.units; ++unit) units_.push_back(FreshUnit(unit));
}

SimMachine::~SimMachine() {
  if (client_ != nullptr) mosquitto_destroy(client_);
}

bool SimMachine::Configure(std::string& error) {
  client_ = mosquitto_new(("fleetsim-" + id_).c_str(), true, this);
  if (client_ == nullptr) {
    error = "cannot set up the MQTT client of " + id_;
    return false;
  }
  mosquitto_int_option(client_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  mosquitto_connect_callback_set(client_, &SimMachine::OnConnect);
  mosquitto_disconnect_callback_set(client_, &SimMachine::OnDisconnect);
  mosquitto_publish_callback_set(client_, &SimMachine::OnPublish);
  mosquitto_message_callback_set(client_, &SimMachine::OnMessage);
  int rc = mosquitto_will_set(client_, statusTopic_.c_str(), 7, "offline", 1, true);
  if (rc == MOSQ_ERR_SUCCESS && !options_.username.empty()) {
    rc = mosquitto_username_pw_set(client_, options_.username.c_str(),
                                   options_.passwordFile.empty() ? nullptr : password_.c_str());
  }
  if (rc != MOSQ_ERR_SUCCESS) {
    error = "cannot set up the MQTT client of " + id_ + ": " + mosquitto_strerror(rc);
    return false;
  }
  return true;
}

int SimMachine::Socket() const { return mosquitto_socket(client_); }

bool SimMachine::Connect(std::chrono::steady_clock::time_point now) {
  const int rc = addressSet_ ? mosquitto_reconnect_async(client_)
                             : mosquitto_connect_async(client_, options_.host.c_str(),
                                                       options_.port, options_.keepaliveSeconds);
  if (rc != MOSQ_ERR_INVAL) addressSet_ = true;
  connectBegan_ = now;
  connecting_ = rc == MOSQ_ERR_SUCCESS;
  return connecting_;
}

bool SimMachine::ConnectOverdue(std::chrono::steady_clock::time_point now) const {
  return connecting_ && now - connectBegan_ > ConnectWait;
}

void SimMachine::Lost() {
  connecting_ = false;
  connected_ = false;
  unwritten_ = 0;  // what was not written went with the connection
}

void SimMachine::Drop() {
  dropped_ = true;
  const int fd = Socket();
  // The socket stays open until the client reads its end: the loop then sees it lost.
  if (fd >= 0) shutdown(fd, SHUT_RDWR);
}

void SimMachine::End() {
  ending_ = true;
  if (!connected_) return;
  Publish(statusTopic_, "offline", true, 0);
  mosquitto_disconnect(client_);
}

void SimMachine::OnConnect(mosquitto*, void* self, int code) {
  auto* machine = static_cast<SimMachine*>(self);
  machine->connecting_ = false;
  if (code != CONNACK_ACCEPTED) {
    machine->say_("refused " + machine->id_ + " " + mosquitto_connack_string(code));
    return;
  }
  machine->Accepted();
}

void SimMachine::OnDisconnect(mosquitto*, void* self, int) {
  static_cast<SimMachine*>(self)->Lost();
}

void SimMachine::OnPublish(mosquitto*, void* self, int) {
  auto* machine = static_cast<SimMachine*>(self);
  if (machine->unwritten_ > 0) --machine->unwritten_;
}

void SimMachine::OnMessage(mosquitto*, void* self, const mosquitto_message* message) {
  if (message->topic == nullptr) return;
  const std::string payload(
      static_cast<const char*>(message->payload),
      message->payloadlen > 0 ? static_cast<std::size_t>(message->payloadlen) : 0);
  static_cast<SimMachine*>(self)->Take(message->topic, payload, message->retain);
}

// As tolvard: "online", the command topics, and every unit in full.
void SimMachine::Accepted() {
  connected_ = true;
  ++tally_.connections;
  Publish(statusTopic_, "online", true, 1);
  for (const char* leaf : {"dout/set", "dout/+/set", "dout_default/set"}) {
    const std::string topic = root_ + "/+/" + leaf;
    mosquitto_subscribe(client_, nullptr, topic.c_str(), 1);
  }
  for (const UnitSnapshot& unit : units_) PublishUnit(unit);
  if (!everConnected_) {
    everConnected_ = true;
    const int connected = ++tally_.firstConnected;
    if (connected == options_.machines) say_("ready " + std::to_string(connected));
  } else {
    say_("online " + id_);
  }
}

bool SimMachine::Publish(const std::string& topic, const std::string& payload, bool retain,
                         int qos) {
  const int rc = mosquitto_publish(client_, nullptr, topic.c_str(),
                                   static_cast<int>(payload.size()), payload.data(), qos, retain);
  if (rc != MOSQ_ERR_SUCCESS) return false;
  ++unwritten_;
  return true;
}

void SimMachine::PublishUnit(const UnitSnapshot& unit) {
  tolvard::LatestState latest([this](const std::string& topic, const std::string& payload) {
    Publish(topic, payload, true, 0);
    return true;
  });
  tolvard::OfferUnit(latest, root_, unit);
}

void SimMachine::PublishChange(const UnitSnapshot& before, const UnitSnapshot& after) {
  // The latest state of tolvard's own front-end, told the unit as it was (publishing nothing)
  // and then as it is: what it publishes is what tolvard would.
  bool publishing = false;
  tolvard::LatestState latest([&](const std::string& topic, const std::string& payload) {
    if (publishing) Publish(topic, payload, true, 0);
    return true;
  });
  tolvard::OfferUnit(latest, root_, before);
  publishing = true;
  tolvard::OfferUnit(latest, root_, after);
}

bool SimMachine::ChangeInput(std::mt19937& rng) {
  if (!connected_ || units_.empty()) return false;
  if (unwritten_ >= MostUnwritten) {
    ++tally_.skipped;
    return false;
  }
  UnitSnapshot& unit =
      units_[std::uniform_int_distribution<std::size_t>(0, units_.size() - 1)(rng)];
  const UnitSnapshot before = unit;
  unit.din =
      static_cast<uint16_t>(unit.din ^ (1u << std::uniform_int_distribution<int>(0, 15)(rng)));
  ++unit.readings;
  PublishChange(before, unit);
  ++tally_.changes;
  return true;
}

bool SimMachine::SetInputs(int unit, uint16_t value) {
  if (!connected_ || unit < 1 || unit > static_cast<int>(units_.size())) return false;
  UnitSnapshot& snapshot = units_[unit - 1];
  const UnitSnapshot before = snapshot;
  snapshot.din = value;
  PublishChange(before, snapshot);
  ++tally_.changes;
  return true;
}

// A command on root/unitN/..., taken as tolvard takes it; the outputs and the default byte are
// simulated, anything else is answered as refused.
void SimMachine::Take(const std::string& topic, const std::string& payload, bool retained) {
  std::string leaf;
  const int32_t number = UnitOf(root_, topic, leaf);
  if (number < 1 || number > static_cast<int32_t>(units_.size())) return;
  const std::string resultTopic = tolvard::UnitTopic(root_, number, "result");
  tolvard::ParsedCommand parsed = tolvard::ParseCommand(leaf, payload, false);
  if (parsed.ok && retained) {
    parsed.ok = false;
    parsed.error = "a retained command is not carried out: publish commands without retain";
  }
  if (!parsed.ok) {
    Publish(resultTopic,
            tolvard::RefusedResult(leaf, parsed.id, parsed.error + "; nothing was sent",
                                   UtcTimestamp()),
            false, 0);
    return;
  }
  UnitSnapshot& unit = units_[number - 1];
  const UnitSnapshot before = unit;
  const tolvard::Command& command = parsed.command;
  switch (command.kind) {
    case tolvard::CommandKind::SetDout:
      unit.dout = command.value;
      break;
    case tolvard::CommandKind::SetDoutBit:
      unit.dout = static_cast<uint8_t>(command.on ? unit.dout | (1u << command.bit)
                                                  : unit.dout & ~(1u << command.bit));
      break;
    case tolvard::CommandKind::SetDefault:
      unit.defaultSet = command.value;
      break;
    default:
      Publish(resultTopic,
              tolvard::RefusedResult(leaf, parsed.id,
                                     "not simulated by tolvar-fleetsim; nothing was sent",
                                     UtcTimestamp()),
              false, 0);
      return;
  }
  PublishChange(before, unit);
  Publish(resultTopic, tolvard::BoardResult(leaf, parsed.id, ResultOk, UtcTimestamp()), false, 0);
  ++tally_.commands;
  char line[96];
  std::snprintf(line, sizeof line, " %d 0x%02X", number, unit.dout);
  say_("dout " + id_ + line);
}

}  // namespace fleetsim
