// SPDX-License-Identifier: MIT
// The command line of tolvar-panel, and the token it reads from a file or the environment.
#pragma once

#include <string>
#include <vector>

namespace panel {

constexpr const char* TokenVariable = "TOLVAR_PANEL_TOKEN";
constexpr int DefaultPort = 8470;
constexpr std::size_t ShortestToken = 16;

struct PanelOptions {
  std::string address = "127.0.0.1";      // as given, without brackets
  int port = DefaultPort;                 // 0: any free port
  std::string token;                      // given in a file or the environment; else made
  bool anonymous = false;                 // --no-token: no token at all (loopback only)
  std::vector<std::string> allowedHosts;  // further names the page may be reached by
  bool allowUpgrade = false;
};

// Parses args (without the program name) into options; reads the token from --token-file or
// from environmentToken (the variable's value, null when unset). Returns -1 when the panel is
// to start, else the status to exit with at once: 0 after the help or the version was printed,
// 2 after a usage error was said.
int ParseOptions(const std::vector<std::string>& args, const char* environmentToken,
                 PanelOptions& options);

// "ADDR:PORT" with ADDR an IPv4 address, a name, or an IPv6 address in brackets.
bool SplitListen(const std::string& text, std::string& address, int& port);

// True for 127.0.0.0/8, ::1 and localhost: reachable from this machine only.
bool IsLoopback(const std::string& address);
// True for 0.0.0.0 and :: (every address of the machine).
bool IsWildcard(const std::string& address);

}  // namespace panel
