// The command line of tolvar-panel, and the token it reads from a file or the environment.
#pragma once

#include <string>
#include <vector>

namespace panel {

constexpr const char* kTokenVariable = "TOLVAR_PANEL_TOKEN";
constexpr int kDefaultPort = 8470;
constexpr std::size_t kShortestToken = 16;

struct PanelOptions {
  std::string address = "127.0.0.1";      // as given, without brackets
  int port = kDefaultPort;                // 0: any free port
  std::string token;                      // given in a file or the environment; else made
  bool anonymous = false;                 // --no-token: no token at all (loopback only)
  std::vector<std::string> allowedHosts;  // further names the page may be reached by
  bool allowUpgrade = false;
  bool help = false;
};

// A command line that cannot be run, in words for the user.
struct OptionsError {
  std::string message;
};

// Parses argv (without the program name); reads the token from --token-file or from
// environmentToken (the variable's value, null when unset). Throws OptionsError.
PanelOptions ParseOptions(const std::vector<std::string>& args, const char* environmentToken);

// "ADDR:PORT" with ADDR an IPv4 address, a name, or an IPv6 address in brackets.
bool SplitListen(const std::string& text, std::string& address, int& port);

// True for 127.0.0.0/8, ::1 and localhost: reachable from this machine only.
bool IsLoopback(const std::string& address);
// True for 0.0.0.0 and :: (every address of the machine).
bool IsWildcard(const std::string& address);

std::string Usage();

}  // namespace panel
