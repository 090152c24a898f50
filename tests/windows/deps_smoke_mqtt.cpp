// SPDX-License-Identifier: MIT
// libmosquitto against the broker the harness started: connect, subscribe, publish, receive.
#include <mosquitto.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>

#include "check_lines.h"
#include "deps_smoke.h"

namespace depssmoke {

using checklines::Check;
using checklines::CheckEqual;

namespace {

// What the client's network thread has seen, for the main thread to wait on.
struct MqttSeen {
  std::mutex mutex;
  std::condition_variable changed;
  int connackCode = -1;
  int subscribeResult = -1;
  int publishResult = -1;
  std::string message;
};

const char* const SmokeTopic = "tolvar/deps-smoke";
const char* const SmokePayload = "from Windows";

void OnConnect(mosquitto* client, void* context, int code) {
  auto* seen = static_cast<MqttSeen*>(context);
  const int subscribed = code == 0 ? mosquitto_subscribe(client, nullptr, SmokeTopic, 1) : -1;
  std::lock_guard<std::mutex> lock(seen->mutex);
  seen->connackCode = code;
  seen->subscribeResult = subscribed;
  seen->changed.notify_all();
}

void OnSubscribe(mosquitto* client, void* context, int, int, const int*) {
  auto* seen = static_cast<MqttSeen*>(context);
  const int published =
      mosquitto_publish(client, nullptr, SmokeTopic, static_cast<int>(std::strlen(SmokePayload)),
                        SmokePayload, 1, false);
  std::lock_guard<std::mutex> lock(seen->mutex);
  seen->publishResult = published;
  seen->changed.notify_all();
}

void OnMessage(mosquitto*, void* context, const mosquitto_message* message) {
  auto* seen = static_cast<MqttSeen*>(context);
  std::lock_guard<std::mutex> lock(seen->mutex);
  seen->message.assign(static_cast<const char*>(message->payload),
                       static_cast<std::size_t>(message->payloadlen));
  seen->changed.notify_all();
}

}  // namespace

void CheckMqtt(const std::string& host, int port) {
  CheckEqual(mosquitto_lib_init(), MOSQ_ERR_SUCCESS, "mosquitto: library initialised");
  MqttSeen seen;
  mosquitto* client = mosquitto_new("tolvar-deps-smoke", true, &seen);
  Check(client != nullptr, "mosquitto: client made");
  if (client != nullptr) {
    mosquitto_connect_callback_set(client, OnConnect);
    mosquitto_subscribe_callback_set(client, OnSubscribe);
    mosquitto_message_callback_set(client, OnMessage);
    const int connected = mosquitto_connect(client, host.c_str(), port, BoundSeconds);
    CheckEqual(connected, MOSQ_ERR_SUCCESS, "mosquitto: connected to the broker");
    const int looping = connected == MOSQ_ERR_SUCCESS ? mosquitto_loop_start(client) : -1;
    CheckEqual(looping, MOSQ_ERR_SUCCESS, "mosquitto: network thread started");
    if (looping == MOSQ_ERR_SUCCESS) {
      {
        std::unique_lock<std::mutex> lock(seen.mutex);
        seen.changed.wait_for(lock, std::chrono::seconds(BoundSeconds),
                              [&] { return !seen.message.empty(); });
        CheckEqual(seen.connackCode, 0, "mosquitto: the broker accepted the connection");
        CheckEqual(seen.subscribeResult, MOSQ_ERR_SUCCESS, "mosquitto: subscribed");
        CheckEqual(seen.publishResult, MOSQ_ERR_SUCCESS, "mosquitto: published");
        Check(seen.message == SmokePayload, "mosquitto: the message came back through the broker",
              static_cast<long>(seen.message.size()), static_cast<long>(std::strlen(SmokePayload)));
      }
      // Once disconnecting, the network thread ends at its next turn.
      mosquitto_disconnect(client);
      CheckEqual(mosquitto_loop_stop(client, false), MOSQ_ERR_SUCCESS,
                 "mosquitto: network thread ended");
    }
    mosquitto_destroy(client);
  }
  mosquitto_lib_cleanup();
}

}  // namespace depssmoke
