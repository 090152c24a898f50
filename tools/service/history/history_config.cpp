// SPDX-License-Identifier: MIT
#include "history_config.h"

#include "service_config.h"

namespace tolvard {

void ReadHistory(ConfigReader& reader, const toml::value& section, Config& config) {
  HistorySettings& h = config.history;
  reader.Keys(section, "history", [&](const std::string& key, const toml::value& v) {
    int64_t number = 0;
    if (key == "enabled") {
      reader.Boolean(v, key, h.enabled);
    } else if (key == "path") {
      std::string path;
      if (!reader.Text(v, key, path)) return true;
      if (path.empty() || path[0] != '/' || path.back() == '/') {
        reader.Fault(v, "path must be the absolute path of a file");
      } else {
        h.path = path;
      }
    } else if (key == "keep-days") {
      if (reader.Integer(v, key, 1, 36500, number)) h.keepDays = number;
    } else if (key == "max-mb") {
      if (reader.Integer(v, key, 1, 1048576, number)) h.maxMb = number;
    } else if (key == "counter-period") {
      if (reader.Integer(v, key, 1, 86400, number)) h.counterPeriod = std::chrono::seconds(number);
    } else {
      return false;
    }
    return true;
  });
}

}  // namespace tolvard
