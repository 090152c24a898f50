// SPDX-License-Identifier: MIT
#include "mqtt_session.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "bridge_payloads.h"
#include "machine_id.h"

namespace tolvard {

namespace {

constexpr int LoopWaitMs = 1000;  // longest a quiet connection sleeps between checks
constexpr int MaxInflight = 20;   // QoS 1 messages on the wire before libmosquitto holds back
constexpr auto OfflineWait = std::chrono::seconds(3);
constexpr std::size_t RecentAcks = 64;
constexpr auto SteadyConnection = std::chrono::seconds(10);
constexpr auto ConnectWait = std::chrono::seconds(10);  // for the broker's answer to a connect
constexpr auto QuickRound = std::chrono::milliseconds(5);

// Refusals that trying again will not mend; "server unavailable" passes, like a broker that is
// down.
bool CredentialsRefused(int code) {
  return code == CONNACK_REFUSED_PROTOCOL_VERSION || code == CONNACK_REFUSED_IDENTIFIER_REJECTED ||
         code == CONNACK_REFUSED_BAD_USERNAME_PASSWORD || code == CONNACK_REFUSED_NOT_AUTHORIZED;
}

std::string Hint(int code) {
  if (code == CONNACK_REFUSED_BAD_USERNAME_PASSWORD || code == CONNACK_REFUSED_NOT_AUTHORIZED) {
    return " (check the username and the password file)";
  }
  if (code == CONNACK_REFUSED_IDENTIFIER_REJECTED) return " (check the client id)";
  return "";
}

std::string Failure(int rc) {
  if (rc == MOSQ_ERR_ERRNO) return std::strerror(errno);
  return mosquitto_strerror(rc);
}

}  // namespace

MqttSession::MqttSession(const MqttSettings& settings, std::string password,
                         std::vector<std::string> topics, SessionRole role)
    : settings_(settings),
      password_(std::move(password)),
      topics_(std::move(topics)),
      role_(std::move(role)),
      statusTopic_(
          role_.announce ? BridgeStatusTopic(MachineRoot(settings.prefix, settings.machine)) : "") {
}

MqttSession::~MqttSession() {
  Stop();
  if (client_ != nullptr) mosquitto_destroy(client_);
}

bool MqttSession::Configure(std::string& error) {
  mosquitto_lib_init();
  client_ = mosquitto_new(settings_.clientId.c_str(), true, this);
  if (client_ == nullptr) {
    error = std::string("cannot set up the MQTT client: ") + std::strerror(errno);
    return false;
  }
  // Our own thread runs the network loop; others publish.
  mosquitto_threaded_set(client_, true);
  mosquitto_int_option(client_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  mosquitto_max_inflight_messages_set(client_, MaxInflight);
  mosquitto_connect_callback_set(client_, &MqttSession::OnConnect);
  mosquitto_disconnect_callback_set(client_, &MqttSession::OnDisconnect);
  mosquitto_publish_callback_set(client_, &MqttSession::OnPublish);
  mosquitto_message_callback_set(client_, &MqttSession::OnMessage);
  // libmosquitto's own errors say what a TLS failure was (a certificate refused, ...).
  mosquitto_log_callback_set(client_, [](mosquitto*, void* self, int level, const char* text) {
    if ((level & MOSQ_LOG_ERR) != 0 && text != nullptr) {
      static_cast<MqttSession*>(self)->Log(LogLevel::Warning, std::string("libmosquitto: ") + text);
    }
  });
  int rc = statusTopic_.empty()
               ? MOSQ_ERR_SUCCESS
               : mosquitto_will_set(client_, statusTopic_.c_str(), 7, "offline", 1, true);
  if (rc != MOSQ_ERR_SUCCESS) {
    error = "cannot set the last will on " + statusTopic_ + ": " + mosquitto_strerror(rc);
    return false;
  }
  if (!settings_.username.empty()) {
    rc = mosquitto_username_pw_set(client_, settings_.username.c_str(),
                                   settings_.passwordFile.empty() ? nullptr : password_.c_str());
    if (rc != MOSQ_ERR_SUCCESS) {
      error = std::string("cannot use the username: ") + mosquitto_strerror(rc);
      return false;
    }
  }
  if (!settings_.caFile.empty()) {
    rc =
        mosquitto_tls_set(client_, settings_.caFile.c_str(), nullptr,
                          settings_.certFile.empty() ? nullptr : settings_.certFile.c_str(),
                          settings_.keyFile.empty() ? nullptr : settings_.keyFile.c_str(), nullptr);
    if (rc != MOSQ_ERR_SUCCESS) {
      error = std::string("cannot set up TLS with the given files: ") + mosquitto_strerror(rc);
      return false;
    }
  }
  return true;
}

void MqttSession::Start(Handlers handlers) {
  handlers_ = std::move(handlers);
  network_ = std::thread([this] { Run(); });
}

bool MqttSession::Publish(const std::string& topic, const std::string& payload, bool retain,
                          int qos) {
  if (!connected_ || outstanding_ >= MaxOutstanding) return false;
  if (settingUp_ && std::this_thread::get_id() != network_.get_id()) return false;
  ++outstanding_;
  const int rc = mosquitto_publish(client_, nullptr, topic.c_str(),
                                   static_cast<int>(payload.size()), payload.data(), qos, retain);
  if (rc != MOSQ_ERR_SUCCESS) {
    --outstanding_;
    return false;
  }
  return true;
}

void MqttSession::Stop() {
  if (!network_.joinable()) return;
  if (connected_ && !statusTopic_.empty()) {
    int mid = -1;
    if (mosquitto_publish(client_, &mid, statusTopic_.c_str(), 7, "offline", 1, true) ==
        MOSQ_ERR_SUCCESS) {
      std::unique_lock<std::mutex> lock(mutex_);
      if (!wake_.wait_for(lock, OfflineWait, [&] {
            return std::find(acks_.begin(), acks_.end(), mid) != acks_.end() || !connected_;
          })) {
        Log(LogLevel::Warning,
            "the broker did not take 'offline' in time; it publishes the will instead");
      }
    }
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  mosquitto_disconnect(client_);
  wake_.notify_all();
  network_.join();
}

void MqttSession::Run() {
  auto backoff = FirstBackoff;
  int refusals = 0;
  bool addressSet = false;
  const std::string broker = settings_.host + ":" + std::to_string(settings_.port);
  while (true) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) return;
    }
    refusal_ = 0;
    wasConnected_ = false;
    int rc = addressSet ? mosquitto_reconnect_async(client_)
                        : mosquitto_connect_async(client_, settings_.host.c_str(), settings_.port,
                                                  settings_.keepaliveSeconds);
    if (rc != MOSQ_ERR_INVAL) addressSet = true;
    const int connectError = rc == MOSQ_ERR_ERRNO ? errno : 0;
    bool timedOut = false;
    if (rc == MOSQ_ERR_SUCCESS) {
      // Once stopping, a few more rounds let the disconnect go out; then we go regardless.
      int roundsStopping = 0;
      const auto attemptBegan = std::chrono::steady_clock::now();
      while (true) {
        const auto roundBegan = std::chrono::steady_clock::now();
        rc = mosquitto_loop(client_, LoopWaitMs, 1);
        if (rc != MOSQ_ERR_SUCCESS) break;
        std::unique_lock<std::mutex> lock(mutex_);
        if (stopping_ && ++roundsStopping > 3) break;
        if (wasConnected_) continue;
        // Still connecting. A TLS handshake on a socket the broker refused makes the loop
        // return at once, again and again, until the keepalive runs out: pace those rounds and
        // give up on the attempt ourselves.
        const auto now = std::chrono::steady_clock::now();
        if (now - attemptBegan > ConnectWait) {
          timedOut = true;
          break;
        }
        if (now - roundBegan < QuickRound) {
          wake_.wait_for(lock, QuickRound * 4, [this] { return stopping_; });
        }
      }
    }
    if (timedOut) mosquitto_disconnect(client_);
    connected_ = false;
    if (wasConnected_ && handlers_.lost) handlers_.lost();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) return;
    }
    const int code = refusal_;
    if (code != 0) {
      Log(LogLevel::Error, "the broker " + broker + " refused the connection: " +
                               mosquitto_connack_string(code) + Hint(code));
      if (CredentialsRefused(code) && ++refusals > settings_.authRetries) {
        Log(LogLevel::Error, "giving up after " + std::to_string(refusals) + " refusals");
        if (handlers_.gaveUp) handlers_.gaveUp();
        return;
      }
    } else if (wasConnected_) {
      Log(LogLevel::Warning,
          "lost the connection to the broker " + broker + ": " + Failure(rc) + "; reconnecting");
      refusals = 0;
      // A connection that lasted starts the pauses afresh; one dropped at once (another client
      // with our id, a broker that closes on us) keeps them growing.
      if (std::chrono::steady_clock::now() - connectedAt_ > SteadyConnection)
        backoff = FirstBackoff;
    } else {
      errno = connectError != 0 ? connectError : errno;
      const std::string why =
          timedOut ? "no answer within " + std::to_string(ConnectWait.count()) + " s" : Failure(rc);
      Log(LogLevel::Warning, "cannot reach the broker " + broker + ": " + why +
                                 "; trying again in " + std::to_string(backoff.count()) + " ms");
    }
    if (!Pause(backoff)) return;
    backoff = std::min(backoff * 2, MostBackoff);
  }
}

bool MqttSession::Pause(std::chrono::milliseconds pause) {
  std::unique_lock<std::mutex> lock(mutex_);
  return !wake_.wait_for(lock, pause, [this] { return stopping_; });
}

void MqttSession::Log(LogLevel level, const std::string& line) {
  tolvard::Log(level, "%s: %s", role_.name.c_str(), line.c_str());
}

void MqttSession::OnConnect(mosquitto*, void* self, int code) {
  auto* session = static_cast<MqttSession*>(self);
  if (code != CONNACK_ACCEPTED) {
    session->refusal_ = code;
    return;
  }
  session->wasConnected_ = true;
  session->connectedAt_ = std::chrono::steady_clock::now();
  session->outstanding_ = 0;   // what waited on the lost connection went with it
  session->settingUp_ = true;  // until the handler below has sent everything again
  session->connected_ = true;
  session->Log(LogLevel::Info, "connected to the broker " + session->settings_.host + ":" +
                                   std::to_string(session->settings_.port));
  if (!session->statusTopic_.empty()) {
    mosquitto_publish(session->client_, nullptr, session->statusTopic_.c_str(), 6, "online", 1,
                      true);
  }
  for (const std::string& topic : session->topics_) {
    mosquitto_subscribe(session->client_, nullptr, topic.c_str(), 1);
  }
  if (session->handlers_.connected) session->handlers_.connected();
  session->settingUp_ = false;
}

void MqttSession::OnDisconnect(mosquitto*, void* self, int) {
  auto* session = static_cast<MqttSession*>(self);
  session->connected_ = false;
  session->wake_.notify_all();
}

void MqttSession::OnPublish(mosquitto*, void* self, int mid) {
  auto* session = static_cast<MqttSession*>(self);
  if (session->outstanding_ > 0) --session->outstanding_;
  {
    std::lock_guard<std::mutex> lock(session->mutex_);
    session->acks_.push_back(mid);
    if (session->acks_.size() > RecentAcks) session->acks_.erase(session->acks_.begin());
  }
  session->wake_.notify_all();
}

void MqttSession::OnMessage(mosquitto*, void* self, const mosquitto_message* message) {
  auto* session = static_cast<MqttSession*>(self);
  if (!session->handlers_.message || message->topic == nullptr) return;
  const std::string payload(
      static_cast<const char*>(message->payload),
      message->payloadlen > 0 ? static_cast<std::size_t>(message->payloadlen) : 0);
  session->handlers_.message(message->topic, payload, message->retain);
}

}  // namespace tolvard
