// SPDX-License-Identifier: MIT
#include "history_settings.h"
#include "service_config.h"

namespace tolvard {

// Beside the configuration, in the folder the service keeps its own files in.
std::string DefaultHistoryPath() { return RuntimeDirectory() + "\\history.db"; }

std::string HistoryPath(const HistorySettings& settings) {
  return settings.path.empty() ? DefaultHistoryPath() : settings.path;
}

}  // namespace tolvard
