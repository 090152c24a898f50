// SPDX-License-Identifier: MIT
// The MQTT front-end's one connection to the broker, over libmosquitto, on a network thread of
// its own: connects, keeps reconnecting after a growing pause while the broker is away,
// announces the service as online (with "offline" as its last will), subscribes to the command
// topics, and hands incoming messages to the front-end. Publishing never queues without bound:
// while the connection is down nothing is queued at all, and while it is up at most MaxOutstanding
// messages wait to be written; the caller keeps the latest state and offers it again.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mqtt_settings.h"
#include "service_log.h"

struct mosquitto;
struct mosquitto_message;

namespace tolvard {

// What a session is to the broker.
struct SessionRole {
  std::string name = "mqtt";  // what its log lines begin with
  // The machine's "online", and "offline" as its will, on prefix/machine/status; a client that
  // only reads announces nothing.
  bool announce = true;
};

class MqttSession {
 public:
  using MessageHandler =
      std::function<void(const std::string& topic, const std::string& payload, bool retained)>;
  // Each runs on the network thread.
  struct Handlers {
    MessageHandler message;           // each command message
    std::function<void()> connected;  // after each connection the broker accepted, once online
                                      // is published and the topics are subscribed
    std::function<void()> lost;       // when such a connection is over, lost or closed by Stop
    std::function<void()> gaveUp;     // the broker refused us too often; no more tries
  };

  static constexpr int MaxOutstanding = 200;
  static constexpr std::chrono::milliseconds FirstBackoff{500};
  static constexpr std::chrono::milliseconds MostBackoff{30000};

  // settings with the host's defaults applied.
  MqttSession(const MqttSettings& settings, std::string password, std::vector<std::string> topics,
              SessionRole role = {});
  ~MqttSession();
  MqttSession(const MqttSession&) = delete;
  MqttSession& operator=(const MqttSession&) = delete;

  // Sets the client up (credentials, TLS, will, limits); false with error set when it cannot.
  bool Configure(std::string& error);
  // Starts the network thread.
  void Start(Handlers handlers);
  // Publishes at qos; false when not connected or too many messages wait already.
  bool Publish(const std::string& topic, const std::string& payload, bool retain, int qos = 0);
  bool Connected() const { return connected_; }
  // Publishes "offline" (when connected), waits a bounded time for it to go out, disconnects
  // and stops the network thread.
  void Stop();

 private:
  static void OnConnect(mosquitto*, void* self, int code);
  static void OnDisconnect(mosquitto*, void* self, int code);
  static void OnPublish(mosquitto*, void* self, int mid);
  static void OnMessage(mosquitto*, void* self, const mosquitto_message* message);
  void Run();
  bool Pause(std::chrono::milliseconds pause);  // false when stopping
  void Log(LogLevel level, const std::string& line);

  const MqttSettings settings_;
  const std::string password_;
  const std::vector<std::string> topics_;
  const SessionRole role_;
  const std::string statusTopic_;  // empty when it announces nothing
  mosquitto* client_ = nullptr;
  Handlers handlers_;
  std::thread network_;

  std::atomic<bool> connected_{false};
  // While a new connection is being set up, only the network thread publishes: what the
  // connection handler sends again would otherwise go out twice beside another thread's.
  std::atomic<bool> settingUp_{false};
  std::atomic<int> outstanding_{0};
  std::atomic<int> refusal_{0};  // the broker's refusal code of the last attempt, 0 for none
  std::atomic<bool> wasConnected_{false};                // the current attempt reached the broker
  std::chrono::steady_clock::time_point connectedAt_{};  // network thread only

  std::mutex mutex_;  // guards what follows, for the waits on wake_
  std::condition_variable wake_;
  bool stopping_ = false;
  std::vector<int> acks_;  // message ids the broker took lately
};

}  // namespace tolvard
