// SPDX-License-Identifier: MIT
// Where the service keeps its configuration and what it holds while it runs, on Linux.
#include <unistd.h>

#include <cstdlib>

#include "service_config.h"

namespace tolvard {

std::string DefaultConfigPath() { return "/etc/tolvar/tolvard.conf"; }

std::string RuntimeDirectory() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/') return std::string(runtime) + "/tolvar";
  if (geteuid() == 0) return SystemRuntimeDirectory;
  return "/tmp/tolvar-" + std::to_string(geteuid());
}

std::string SocketPath(const LocalSettings& local) {
  if (!local.socket.empty()) return local.socket;
  return RuntimeDirectory() + "/tolvard.sock";
}

}  // namespace tolvard
