// SPDX-License-Identifier: MIT
// The service's reading of the fleet: a connection of its own to [mqtt]'s broker (its login and
// TLS), announcing nothing, subscribed to the status and unit topics of every machine below the
// prefix, which fill the fleet's state. With control, it also carries a page's output command
// to the machine's set topic and waits, bounded, for the machine's answer on its result topic.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "fleet_state.h"
#include "mqtt_session.h"
#include "mqtt_settings.h"

namespace fleet {

struct Driven {
  enum class End { Answered, NotConnected, Busy, TimedOut } end = End::Answered;
  nlohmann::json answer;  // the machine's result, when answered
};

class FleetWatch {
 public:
  static constexpr std::size_t MostWaiting = 64;  // commands waiting for their answer at once

  // settings: [mqtt]'s, with the host's defaults applied.
  FleetWatch(tolvard::MqttSettings settings, bool control, FleetState& state);
  ~FleetWatch();  // Stop()
  FleetWatch(const FleetWatch&) = delete;
  FleetWatch& operator=(const FleetWatch&) = delete;

  // Reads the login files and starts connecting; false with error set when it cannot.
  bool Start(std::string& error);
  void Stop();
  std::string Where() const;  // "the broker HOST:PORT below PREFIX"

  // Switches output bit of unit on machine, and waits up to bound for the machine's answer.
  // Not while Stop runs.
  Driven Drive(const std::string& machine, int32_t unit, int bit, bool on,
               std::chrono::milliseconds bound);

 private:
  void Take(const std::string& topic, const std::string& payload);

  tolvard::MqttSettings settings_;
  const bool control_;
  FleetState& state_;
  std::unique_ptr<tolvard::MqttSession> session_;

  std::mutex mutex_;
  std::condition_variable answered_;
  bool stopped_ = false;
  uint64_t nextId_ = 0;
  std::map<std::string, std::optional<nlohmann::json>> waiting_;  // by the command's id
};

}  // namespace fleet
