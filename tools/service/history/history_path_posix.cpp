// SPDX-License-Identifier: MIT
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "history_settings.h"

namespace tolvard {

namespace {

std::string Absolute(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && value[0] == '/' ? value : "";
}

std::string HomeDirectory() {
  const std::string home = Absolute("HOME");
  if (!home.empty()) return home;
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
      found != nullptr && found->pw_dir != nullptr && found->pw_dir[0] == '/') {
    return found->pw_dir;
  }
  return "";
}

}  // namespace

std::string DefaultHistoryPath() {
  // systemd names one folder per StateDirectory= entry, separated by colons.
  std::string state = Absolute("STATE_DIRECTORY");
  if (!state.empty()) return state.substr(0, state.find(':')) + "/history.db";
  if (geteuid() == 0) return "/var/lib/tolvar/history.db";
  const std::string xdg = Absolute("XDG_STATE_HOME");
  if (!xdg.empty()) return xdg + "/tolvar/history.db";
  const std::string home = HomeDirectory();
  return (home.empty() ? std::string("/tmp/tolvar-") + std::to_string(geteuid())
                       : home + "/.local/state/tolvar") +
         "/history.db";
}

std::string HistoryPath(const HistorySettings& settings) {
  return settings.path.empty() ? DefaultHistoryPath() : settings.path;
}

}  // namespace tolvard
