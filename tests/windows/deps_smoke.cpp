// SPDX-License-Identifier: MIT
// The service's libraries as the Windows build links them, each driven once over loopback:
// cpp-httplib serves a JSON document (nlohmann-json) and fetches it back; libmodbus answers a
// read of holding registers from a client of its own; libmosquitto connects to the broker the
// harness started, subscribes, and receives what it publishes there, on its own network
// thread. The options come by CLI11 and the broker's address from a TOML file (toml11), as the
// service takes its settings. Prints one line per check; the exit status is the number of
// failed checks.
//
//   deps_smoke --config FILE     FILE holds [mqtt] host = "ADDRESS" and port = PORT
#include <winsock2.h>
#include <ws2tcpip.h>

#include <httplib.h>
#include <modbus.h>
#include <mosquitto.h>

#include <CLI/CLI.hpp>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <toml.hpp>

#include "check_lines.h"

namespace {

using checklines::Check;
using checklines::CheckEqual;
using checklines::failures;

// Every wait on the other side of a connection ends within this; on loopback it takes
// milliseconds.
constexpr int BoundSeconds = 30;

void CheckHttp() {
  const nlohmann::json document = {{"unit", 1}, {"outputs", 0xA5}};
  httplib::Server server;
  server.Get("/state", [&](const httplib::Request&, httplib::Response& response) {
    response.set_content(document.dump(), "application/json");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  Check(port > 0, "httplib: the server has a port on 127.0.0.1", port, 1);
  if (port <= 0) return;
  std::thread serving([&] { server.listen_after_bind(); });

  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(BoundSeconds);
  client.set_read_timeout(BoundSeconds);
  client.set_write_timeout(BoundSeconds);
  const httplib::Result fetched = client.Get("/state");
  Check(static_cast<bool>(fetched), "httplib: the client got an answer",
        static_cast<long>(fetched.error()), static_cast<long>(httplib::Error::Success));
  if (fetched) {
    CheckEqual(fetched->status, 200, "httplib: GET /state answered 200");
    Check(fetched->get_header_value("Content-Type") == "application/json",
          "httplib: the answer is application/json");
    Check(nlohmann::json::parse(fetched->body, nullptr, false) == document,
          "httplib: the body is the served document, read by nlohmann-json");
  }
  server.stop();
  serving.join();
  Check(!server.is_running(), "httplib: the server stopped");
}

void CheckModbus() {
  // Port 0: the listening socket takes a free one, read back from it.
  modbus_t* server = modbus_new_tcp("127.0.0.1", 0);
  Check(server != nullptr, "modbus: server context");
  if (server == nullptr) return;
  const int listening = modbus_tcp_listen(server, 1);
  Check(listening >= 0, "modbus: listening on 127.0.0.1", listening, 0);
  sockaddr_in bound{};
  int boundLength = sizeof bound;
  const bool named = listening >= 0 && getsockname(static_cast<SOCKET>(listening),
                                                   reinterpret_cast<sockaddr*>(&bound),
                                                   &boundLength) == 0;
  Check(named, "modbus: the listening port is known", named ? 0 : WSAGetLastError(), 0);
  modbus_t* client = named ? modbus_new_tcp("127.0.0.1", ntohs(bound.sin_port)) : nullptr;
  modbus_mapping_t* mapping = modbus_mapping_new(0, 0, 4, 0);
  Check(mapping != nullptr, "modbus: register map");
  if (client != nullptr && mapping != nullptr) {
    const std::array<std::uint16_t, 4> held = {0x1234, 0xBEEF, 0x0000, 0xFFFF};
    for (std::size_t i = 0; i < held.size(); ++i) mapping->tab_registers[i] = held[i];
    modbus_set_response_timeout(client, BoundSeconds, 0);
    modbus_set_indication_timeout(server, BoundSeconds, 0);
    const int connected = modbus_connect(client);
    CheckEqual(connected, 0, "modbus: the client connected");
    // The connection waits in the backlog: accepted here, then served while the client asks.
    int accepting = listening;
    const int accepted = connected == 0 ? modbus_tcp_accept(server, &accepting) : -1;
    Check(accepted >= 0, "modbus: the server accepted the client", accepted, 0);
    if (accepted >= 0) {
      int replied = -1;
      std::thread serving([&] {
        std::array<std::uint8_t, MODBUS_TCP_MAX_ADU_LENGTH> query{};
        const int received = modbus_receive(server, query.data());
        if (received > 0) replied = modbus_reply(server, query.data(), received, mapping);
      });
      std::array<std::uint16_t, 4> read{};
      const int count = modbus_read_registers(client, 0, static_cast<int>(read.size()), read.data());
      serving.join();
      Check(replied > 0, "modbus: the server answered the read", replied, 1);
      CheckEqual(count, static_cast<long>(read.size()), "modbus: four holding registers read");
      Check(read == held, "modbus: the registers hold what the server holds", read[1], held[1]);
      modbus_close(server);
    }
    modbus_close(client);
  }
  if (listening >= 0) closesocket(static_cast<SOCKET>(listening));
  if (mapping != nullptr) modbus_mapping_free(mapping);
  if (client != nullptr) modbus_free(client);
  modbus_free(server);
}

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
  const int published = mosquitto_publish(client, nullptr, SmokeTopic,
                                          static_cast<int>(std::strlen(SmokePayload)),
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

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Drives the service's libraries once each over loopback.", "deps_smoke"};
  std::string config;
  app.add_option("--config", config, "TOML file naming the MQTT broker ([mqtt] host, port)")
      ->required()
      ->check(CLI::ExistingFile);
  CLI11_PARSE(app, argc, argv);

  std::string host;
  int port = 0;
  try {
    const toml::value settings = toml::parse(config);
    host = toml::find<std::string>(settings, "mqtt", "host");
    port = toml::find<int>(settings, "mqtt", "port");
    Check(true, "toml11: the broker's address read");
  } catch (const std::exception& error) {
    std::printf("%s\n", error.what());
    Check(false, "toml11: the broker's address read");
  }

  CheckHttp();
  CheckModbus();
  if (!host.empty()) CheckMqtt(host, port);
  std::printf("%d failed\n", failures);
  return failures;
}
