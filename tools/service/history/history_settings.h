// SPDX-License-Identifier: MIT
// What the [history] section sets: where the service keeps what it saw of the units, and for
// how long.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace tolvard {

struct HistorySettings {
  // Off unless asked for: recording keeps every unit read at all times and writes to the
  // disk, which a panel computer on flash storage should not do unasked.
  bool enabled = false;
  std::string path;                        // empty: DefaultHistoryPath()
  int64_t keepDays = 30;                   // rows older than this are removed
  int64_t maxMb = 100;                     // the store's file at most; the oldest rows go first
  std::chrono::seconds counterPeriod{60};  // between samples of the counters
};

// $STATE_DIRECTORY/history.db (the system service's StateDirectory), else for root
// /var/lib/tolvar/history.db, else $XDG_STATE_HOME/tolvar/history.db or
// ~/.local/state/tolvar/history.db.
std::string DefaultHistoryPath();
// The path the settings name, or the default.
std::string HistoryPath(const HistorySettings& settings);

}  // namespace tolvard
