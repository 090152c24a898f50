// SPDX-License-Identifier: MIT
// Where the service keeps its configuration and what it holds while it runs, on Windows: the
// machine's program data folder, and a named pipe for the local API.
#include <cstdlib>

#include "service_config.h"

namespace tolvard {

namespace {

std::string ProgramData() {
  const char* folder = std::getenv("ProgramData");
  return folder != nullptr && folder[0] != 0 ? folder : "C:\\ProgramData";
}

}  // namespace

std::string DefaultConfigPath() { return ProgramData() + "\\TOLVAR\\tolvard.conf"; }

std::string RuntimeDirectory() { return ProgramData() + "\\TOLVAR"; }

std::string SocketPath(const LocalSettings& local) {
  if (!local.socket.empty()) return local.socket;
  return DefaultPipeName;
}

}  // namespace tolvard
