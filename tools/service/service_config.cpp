// SPDX-License-Identifier: MIT
#include "service_config.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <toml.hpp>

#include "config_reader.h"
#include "history_config.h"
#include "modbus_config.h"
#include "mqtt_config.h"
#include "panel/panel_config.h"
#include "unit_text.h"

namespace tolvard {

namespace {

void ReadUnits(ConfigReader& reader, const toml::value& v, std::vector<int32_t>& out) {
  const std::string choices = UnitChoices(", ", " or ");
  if (!v.is_array() || v.as_array().empty()) {
    reader.Fault(v, "units must be a list of units (" + choices + "), such as [1, 2]");
    return;
  }
  std::vector<int32_t> units;
  bool good = true;
  const std::vector<int32_t> all = AllUnits();
  for (const toml::value& item : v.as_array()) {
    if (!item.is_integer() ||
        std::find(all.begin(), all.end(), static_cast<int32_t>(item.as_integer())) == all.end()) {
      reader.Fault(item, "a unit is " + choices);
      good = false;
      continue;
    }
    const int32_t unit = static_cast<int32_t>(item.as_integer());
    if (std::find(units.begin(), units.end(), unit) != units.end()) {
      reader.Fault(item, "unit " + std::to_string(unit) + " is named twice");
      good = false;
      continue;
    }
    units.push_back(unit);
  }
  if (good) out = units;
}

void ReadService(ConfigReader& reader, const toml::value& section, Config& config) {
  ServiceSettings& s = config.service;
  reader.Keys(section, "service", [&](const std::string& key, const toml::value& v) {
    int64_t number = 0;
    if (key == "interval") {
      if (reader.Integer(v, key, 5, 60000, number)) {
        s.owner.interval = std::chrono::milliseconds(number);
      }
    } else if (key == "idle-interval") {
      if (reader.Integer(v, key, 5, 3600000, number)) {
        s.owner.idleInterval = std::chrono::milliseconds(number);
      }
    } else if (key == "linger") {
      if (reader.Integer(v, key, 0, 3600000, number)) {
        s.owner.linger = std::chrono::milliseconds(number);
      }
    } else if (key == "queue-depth") {
      if (reader.Integer(v, key, 1, 1024, number)) {
        s.owner.queueDepth = static_cast<std::size_t>(number);
      }
    } else if (key == "allow-upgrade") {
      reader.Boolean(v, key, s.allowUpgrade);
    } else if (key == "units") {
      ReadUnits(reader, v, s.units);
    } else {
      return false;
    }
    return true;
  });
}

void ReadLocal(ConfigReader& reader, const toml::value& section, Config& config) {
  LocalSettings& l = config.local;
  reader.Keys(section, "local", [&](const std::string& key, const toml::value& v) {
    int64_t number = 0;
    if (key == "enabled") {
      reader.Boolean(v, key, l.enabled);
    } else if (key == "socket") {
      std::string path;
      if (!reader.Text(v, key, path)) return true;
      // A socket's path has room for 107 bytes.
      if (path.empty() || path[0] != '/' || path.size() > 107) {
        reader.Fault(v, "socket must be an absolute path of at most 107 bytes");
      } else {
        l.socket = path;
      }
    } else if (key == "group") {
      reader.Text(v, key, l.group);
    } else if (key == "max-clients") {
      if (reader.Integer(v, key, 1, 1024, number)) l.maxClients = static_cast<std::size_t>(number);
    } else if (key == "max-line") {
      if (reader.Integer(v, key, 64, 1048576, number)) l.maxLine = static_cast<std::size_t>(number);
    } else if (key == "max-unread") {
      if (reader.Integer(v, key, 4096, 64 * 1048576, number)) {
        l.maxUnread = static_cast<std::size_t>(number);
      }
    } else if (key == "idle") {
      if (reader.Integer(v, key, 1, 86400, number)) l.idle = std::chrono::seconds(number);
    } else {
      return false;
    }
    return true;
  });
}

// Each section the file may hold, and its reader.
struct Section {
  const char* name;
  void (*read)(ConfigReader& reader, const toml::value& section, Config& config);
};
const Section Sections[] = {
    {"service", ReadService}, {"local", ReadLocal},          {"panel", ReadPanel},
    {"mqtt", ReadMqtt},       {"modbus", ReadModbusSection}, {"history", ReadHistory},
};

// toml11's message starts "[error] " and runs over several lines; the first says what.
std::string FirstLine(const std::string& text) {
  std::string line = text.substr(0, text.find('\n'));
  const std::string prefix = "[error] ";
  if (line.compare(0, prefix.size(), prefix) == 0) line.erase(0, prefix.size());
  return line;
}

}  // namespace

std::string ConfigFault::Text() const {
  return line == 0 ? file + ": " + message : file + ":" + std::to_string(line) + ": " + message;
}

bool ParseConfig(const std::string& text, const std::string& file, Config& config,
                 std::vector<ConfigFault>& faults) {
  const std::size_t before = faults.size();
  toml::value root;
  try {
    std::istringstream in(text);
    root = toml::parse(in, file);
  } catch (const toml::syntax_error& error) {
    faults.push_back(
        ConfigFault{file, static_cast<unsigned>(error.location().line()), FirstLine(error.what())});
    return false;
  } catch (const std::exception& error) {
    faults.push_back(ConfigFault{file, 0, FirstLine(error.what())});
    return false;
  }
  Config next = config;
  ConfigReader reader(file, faults);
  for (const auto& entry : root.as_table()) {
    const toml::value& v = entry.second;
    const Section* section = nullptr;
    for (const Section& known : Sections) {
      if (entry.first == known.name) section = &known;
    }
    if (section == nullptr) {
      reader.Fault(v, "unknown section or key " + entry.first);
    } else if (!v.is_table()) {
      reader.Fault(v, entry.first + " must be a section, [" + entry.first + "]");
    } else {
      section->read(reader, v, next);
    }
  }
  if (faults.size() != before) {
    std::stable_sort(faults.begin() + static_cast<std::ptrdiff_t>(before), faults.end(),
                     [](const ConfigFault& a, const ConfigFault& b) { return a.line < b.line; });
    return false;
  }
  config = next;
  return true;
}

bool LoadConfig(const std::string& path, Config& config, std::vector<ConfigFault>& faults) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    faults.push_back(ConfigFault{path, 0, "cannot be read"});
    return false;
  }
  std::ostringstream text;
  // A configuration is small: more than this is not one.
  constexpr std::size_t MostBytes = 1 << 20;
  std::string buffer(MostBytes + 1, '\0');
  in.read(&buffer[0], static_cast<std::streamsize>(buffer.size()));
  buffer.resize(static_cast<std::size_t>(in.gcount()));
  if (buffer.size() > MostBytes) {
    faults.push_back(ConfigFault{path, 0, "is larger than 1 MiB"});
    return false;
  }
  return ParseConfig(buffer, path, config, faults);
}

void ConfigOverrides::ApplyTo(Config& config) const {
  if (socket) config.local.socket = *socket;
  if (group) config.local.group = *group;
  if (intervalMs) config.service.owner.interval = std::chrono::milliseconds(*intervalMs);
  if (allowUpgrade) config.service.allowUpgrade = *allowUpgrade;
  if (panel) {
    config.panel.enabled = true;
    config.panel.listen = *panel;
  }
}

}  // namespace tolvard
