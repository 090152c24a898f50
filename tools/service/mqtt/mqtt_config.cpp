// SPDX-License-Identifier: MIT
#include "mqtt_config.h"

#include <cerrno>
#include <cstring>
#include <fstream>

#include "machine_id.h"
#include "secret_file.h"
#include "socket_io.h"  // gethostname

namespace tolvard {

namespace {

bool ValidTopicLevels(const std::string& prefix) {
  if (prefix.empty() || prefix.front() == '/' || prefix.back() == '/') return false;
  for (char c : prefix) {
    if (c == '+' || c == '#' || static_cast<unsigned char>(c) < 0x20) return false;
  }
  return prefix.find("//") == std::string::npos;
}

void TopicLevels(ConfigReader& reader, const toml::value& v, const std::string& key,
                 std::string& out) {
  std::string levels;
  if (!reader.Text(v, key, levels)) return;
  if (!ValidTopicLevels(levels)) {
    reader.Fault(v, key + " '" + levels +
                        "' must be topic levels without + or #, empty levels or a leading or "
                        "trailing /");
    return;
  }
  out = levels;
}

// A text that may not be empty.
void Word(ConfigReader& reader, const toml::value& v, const std::string& key, std::string& out) {
  std::string text;
  if (!reader.Text(v, key, text)) return;
  if (text.empty()) {
    reader.Fault(v, key + " must not be empty");
    return;
  }
  out = text;
}

// The service runs wherever its manager starts it: a file is named by its whole path.
void FilePath(ConfigReader& reader, const toml::value& v, const std::string& key,
              std::string& out) {
  std::string path;
  if (!reader.Text(v, key, path)) return;
  if (path.empty() || path[0] != '/') {
    reader.Fault(v, key + " must be an absolute path");
    return;
  }
  out = path;
}

bool Readable(const std::string& what, const std::string& path, std::string& error) {
  std::ifstream in(path);
  if (in) return true;
  error = "cannot read the " + what + " " + path + ": " + std::strerror(errno);
  return false;
}

}  // namespace

std::string ThisHostName() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

bool ApplyHostDefaults(MqttSettings& settings, const std::string& hostname, std::string& error) {
  if (settings.machine.empty()) {
    settings.machine = MachineIdOfHost(hostname);
    if (settings.machine.empty()) {
      error = "the host name '" + hostname +
              "' gives no machine id (letters, digits, _ and - before its first dot): set "
              "[mqtt] machine";
      return false;
    }
  }
  if (settings.clientId.empty()) settings.clientId = "tolvard-" + settings.machine;
  return true;
}

void ReadMqtt(ConfigReader& reader, const toml::value& section, Config& config) {
  MqttSettings& m = config.mqtt;
  // Where the keys that need another stand, for the fault's line.
  const toml::value* passwordAt = nullptr;
  const toml::value* certAt = nullptr;
  const toml::value* keyAt = nullptr;
  reader.Keys(section, "mqtt", [&](const std::string& key, const toml::value& v) {
    int64_t number = 0;
    if (key == "enabled") {
      reader.Boolean(v, key, m.enabled);
    } else if (key == "host") {
      Word(reader, v, key, m.host);
    } else if (key == "port") {
      if (reader.Integer(v, key, 1, 65535, number)) m.port = static_cast<int>(number);
    } else if (key == "client-id") {
      Word(reader, v, key, m.clientId);
    } else if (key == "prefix") {
      TopicLevels(reader, v, key, m.prefix);
    } else if (key == "discovery") {
      reader.Boolean(v, key, m.discovery);
    } else if (key == "discovery-prefix") {
      TopicLevels(reader, v, key, m.discoveryPrefix);
    } else if (key == "machine") {
      std::string machine;
      if (!reader.Text(v, key, machine)) return true;
      if (!ValidMachineId(machine)) {
        reader.Fault(v, "machine '" + machine + "' must be 1 to " + std::to_string(MaxMachineId) +
                            " letters, digits, _ or -");
      } else {
        m.machine = machine;
      }
    } else if (key == "username") {
      Word(reader, v, key, m.username);
    } else if (key == "password-file") {
      FilePath(reader, v, key, m.passwordFile);
      passwordAt = &v;
    } else if (key == "password") {
      // This file is for everybody to read; a secret stays in a file of its own.
      reader.Fault(v,
                   "the password is not taken from here: put it in a private file and name "
                   "that with password-file");
    } else if (key == "ca-file") {
      FilePath(reader, v, key, m.caFile);
    } else if (key == "cert-file") {
      FilePath(reader, v, key, m.certFile);
      certAt = &v;
    } else if (key == "key-file") {
      FilePath(reader, v, key, m.keyFile);
      keyAt = &v;
    } else if (key == "keepalive") {
      if (reader.Integer(v, key, 5, 3600, number)) m.keepaliveSeconds = static_cast<int>(number);
    } else if (key == "auth-retries") {
      if (reader.Integer(v, key, 0, 100, number)) m.authRetries = static_cast<int>(number);
    } else {
      return false;
    }
    return true;
  });
  if (passwordAt != nullptr && m.username.empty()) {
    reader.Fault(*passwordAt, "password-file needs a username");
  }
  if ((certAt == nullptr) != (keyAt == nullptr)) {
    reader.Fault(certAt != nullptr ? *certAt : *keyAt, "cert-file and key-file go together");
  } else if (certAt != nullptr && m.caFile.empty()) {
    reader.Fault(*certAt, "a client certificate needs TLS: give ca-file too");
  }
}

bool ReadLoginFiles(const MqttSettings& settings, std::string& password, std::string& error) {
  if (!settings.passwordFile.empty()) {
    try {
      password = ReadSecretFile("password file", settings.passwordFile);
    } catch (const SecretFileError& failure) {
      error = failure.message;
      return false;
    }
  }
  return (settings.caFile.empty() || Readable("CA file", settings.caFile, error)) &&
         (settings.certFile.empty() || Readable("client certificate", settings.certFile, error)) &&
         (settings.keyFile.empty() || Readable("client key", settings.keyFile, error));
}

}  // namespace tolvard
