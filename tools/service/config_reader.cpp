// SPDX-License-Identifier: MIT
#include "config_reader.h"

namespace tolvard {

void ConfigReader::Fault(const toml::value& at, const std::string& message) {
  faults_.push_back(ConfigFault{file_, static_cast<unsigned>(at.location().line()), message});
}

bool ConfigReader::Integer(const toml::value& v, const std::string& key, int64_t low, int64_t high,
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

bool ConfigReader::Boolean(const toml::value& v, const std::string& key, bool& out) {
  if (!v.is_boolean()) {
    Fault(v, key + " must be true or false");
    return false;
  }
  out = v.as_boolean();
  return true;
}

bool ConfigReader::Text(const toml::value& v, const std::string& key, std::string& out) {
  if (!v.is_string()) {
    Fault(v, key + " must be a quoted text");
    return false;
  }
  out = v.as_string().str;
  return true;
}

void ConfigReader::Keys(
    const toml::value& section, const std::string& name,
    const std::function<bool(const std::string& key, const toml::value& v)>& read) {
  for (const auto& entry : section.as_table()) {
    if (!read(entry.first, entry.second)) {
      Fault(entry.second, "unknown key " + entry.first + " in [" + name + "]");
    }
  }
}

}  // namespace tolvard
