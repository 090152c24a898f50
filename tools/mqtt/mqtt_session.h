// SPDX-License-Identifier: MIT
// The bridge's one connection to the broker, over libmosquitto, on a network thread of its own:
// connects, keeps reconnecting after a growing pause while the broker is away, announces the
// bridge as online (with "offline" as its last will), subscribes to the command topics, and
// hands incoming messages to the bridge. Publishing never queues without bound: while the
// connection is down nothing is queued at all, and while it is up at most MaxOutstanding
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

#include "bridge_options.h"

struct mosquitto;
struct mosquitto_message;

class MqttSession {
 public:
  using MessageHandler =
      std::function<void(const std::string& topic, const std::string& payload, bool retained)>;
  using ConnectHandler = std::function<void()>;

  static constexpr int MaxOutstanding = 200;
  static constexpr std::chrono::milliseconds FirstBackoff{500};
  static constexpr std::chrono::milliseconds MostBackoff{30000};

  MqttSession(const BridgeOptions& options, std::string password, std::vector<std::string> topics);
  ~MqttSession();
  MqttSession(const MqttSession&) = delete;
  MqttSession& operator=(const MqttSession&) = delete;

  // Sets the client up (credentials, TLS, will, limits); false with error set when it cannot.
  bool Configure(std::string& error);
  // Starts the network thread. onMessage runs on it for each command message; onConnected
  // runs on it after each connection the broker accepted, once online is published and the
  // topics are subscribed. onGiveUp runs on it when the broker refused us too often.
  void Start(MessageHandler onMessage, ConnectHandler onConnected, std::function<void()> onGiveUp);
  // Publishes at QoS 0; false when not connected or too many messages wait already.
  bool Publish(const std::string& topic, const std::string& payload, bool retain);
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
  void Log(const std::string& line);

  const BridgeOptions options_;
  const std::string password_;
  const std::vector<std::string> topics_;
  const std::string statusTopic_;
  mosquitto* client_ = nullptr;
  MessageHandler onMessage_;
  ConnectHandler onConnected_;
  std::function<void()> onGiveUp_;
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
