// SPDX-License-Identifier: MIT
// Reading one section of the configuration: each key checked and stored by the section's own
// reader, every fault kept with its line, so one pass reports all of them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <toml.hpp>
#include <vector>

#include "config_fault.h"

namespace tolvard {

class ConfigReader {
 public:
  ConfigReader(const std::string& file, std::vector<ConfigFault>& faults)
      : file_(file), faults_(faults) {}

  void Fault(const toml::value& at, const std::string& message);

  // Each stores into out only a value of the right kind and range; else a fault, false.
  bool Integer(const toml::value& v, const std::string& key, int64_t low, int64_t high,
               int64_t& out);
  bool Boolean(const toml::value& v, const std::string& key, bool& out);
  bool Text(const toml::value& v, const std::string& key, std::string& out);

  // Hands each key of [name] to read, which says whether it knows the key; a key it does not
  // know is a fault.
  void Keys(const toml::value& section, const std::string& name,
            const std::function<bool(const std::string& key, const toml::value& v)>& read);

 private:
  const std::string& file_;
  std::vector<ConfigFault>& faults_;
};

}  // namespace tolvard
