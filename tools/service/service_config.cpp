// SPDX-License-Identifier: MIT
#include "service_config.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <toml.hpp>

#include "unit_text.h"

namespace tolvard {

namespace {

// Each key a section may hold, checked and stored by one function.
class Reader {
 public:
  Reader(const std::string& file, std::vector<ConfigFault>& faults)
      : file_(file), faults_(faults) {}

  void Fault(const toml::value& at, const std::string& message) {
    faults_.push_back(ConfigFault{file_, static_cast<unsigned>(at.location().line()), message});
  }

  bool Integer(const toml::value& v, const std::string& key, int64_t low, int64_t high,
               int64_t& out) {
    if (!v.is_integer()) {
      Fault(v, key + " must be a whole number");
      return false;
    }
    const int64_t value = v.as_integer();
    if (value < low || value > high) {
      Fault(v, key + " must be from " + std::to_string(low) + " to " + std::to_string(high));
      return false;
    }
    out = value;
    return true;
  }

  bool Boolean(const toml::value& v, const std::string& key, bool& out) {
    if (!v.is_boolean()) {
      Fault(v, key + " must be true or false");
      return false;
    }
    out = v.as_boolean();
    return true;
  }

  bool Text(const toml::value& v, const std::string& key, std::string& out) {
    if (!v.is_string()) {
      Fault(v, key + " must be a quoted text");
      return false;
    }
    out = v.as_string().str;
    return true;
  }

  void Service(const toml::value& section, ServiceSettings& s) {
    for (const auto& entry : section.as_table()) {
      const std::string& key = entry.first;
      const toml::value& v = entry.second;
      int64_t number = 0;
      if (key == "interval") {
        if (Integer(v, key, 5, 60000, number)) s.owner.interval = std::chrono::milliseconds(number);
      } else if (key == "linger") {
        if (Integer(v, key, 0, 3600000, number)) s.owner.linger = std::chrono::milliseconds(number);
      } else if (key == "queue-depth") {
        if (Integer(v, key, 1, 1024, number)) s.owner.queueDepth = static_cast<std::size_t>(number);
      } else if (key == "allow-upgrade") {
        Boolean(v, key, s.allowUpgrade);
      } else if (key == "units") {
        Units(v, s.units);
      } else {
        Fault(v, "unknown key " + key + " in [service]");
      }
    }
  }

  void Units(const toml::value& v, std::vector<int32_t>& out) {
    const std::string choices = UnitChoices(", ", " or ");
    if (!v.is_array() || v.as_array().empty()) {
      Fault(v, "units must be a list of units (" + choices + "), such as [1, 2]");
      return;
    }
    std::vector<int32_t> units;
    bool good = true;
    for (const toml::value& item : v.as_array()) {
      int32_t unit = 0;
      const std::vector<int32_t> all = AllUnits();
      if (!item.is_integer() ||
          std::find(all.begin(), all.end(), static_cast<int32_t>(item.as_integer())) == all.end()) {
        Fault(item, "a unit is " + choices);
        good = false;
        continue;
      }
      unit = static_cast<int32_t>(item.as_integer());
      if (std::find(units.begin(), units.end(), unit) != units.end()) {
        Fault(item, "unit " + std::to_string(unit) + " is named twice");
        good = false;
        continue;
      }
      units.push_back(unit);
    }
    if (good) out = units;
  }

  void Local(const toml::value& section, LocalSettings& l) {
    for (const auto& entry : section.as_table()) {
      const std::string& key = entry.first;
      const toml::value& v = entry.second;
      int64_t number = 0;
      if (key == "enabled") {
        Boolean(v, key, l.enabled);
      } else if (key == "socket") {
        std::string path;
        if (!Text(v, key, path)) continue;
        // A socket's path has room for 107 bytes.
        if (path.empty() || path[0] != '/' || path.size() > 107) {
          Fault(v, "socket must be an absolute path of at most 107 bytes");
        } else {
          l.socket = path;
        }
      } else if (key == "group") {
        Text(v, key, l.group);
      } else if (key == "max-clients") {
        if (Integer(v, key, 1, 1024, number)) l.maxClients = static_cast<std::size_t>(number);
      } else if (key == "max-line") {
        if (Integer(v, key, 64, 1048576, number)) l.maxLine = static_cast<std::size_t>(number);
      } else if (key == "max-unread") {
        if (Integer(v, key, 4096, 64 * 1048576, number)) {
          l.maxUnread = static_cast<std::size_t>(number);
        }
      } else if (key == "idle") {
        if (Integer(v, key, 1, 86400, number)) l.idle = std::chrono::seconds(number);
      } else {
        Fault(v, "unknown key " + key + " in [local]");
      }
    }
  }

 private:
  const std::string& file_;
  std::vector<ConfigFault>& faults_;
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
  Reader reader(file, faults);
  for (const auto& entry : root.as_table()) {
    const toml::value& v = entry.second;
    if (entry.first == "service" && v.is_table()) {
      reader.Service(v, next.service);
    } else if (entry.first == "local" && v.is_table()) {
      reader.Local(v, next.local);
    } else if (entry.first == "service" || entry.first == "local") {
      reader.Fault(v, entry.first + " must be a section, [" + entry.first + "]");
    } else {
      reader.Fault(v, "unknown section or key " + entry.first);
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
}

std::string SocketPath(const LocalSettings& local) {
  if (!local.socket.empty()) return local.socket;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/') return std::string(runtime) + "/tolvar/tolvard.sock";
  if (geteuid() == 0) return SystemSocketPath;
  return "/tmp/tolvar-" + std::to_string(geteuid()) + "/tolvard.sock";
}

}  // namespace tolvard
