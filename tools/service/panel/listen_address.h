// SPDX-License-Identifier: MIT
// Where the panel listens: an address and a port, as written "ADDR:PORT", and what that
// address lets reach it.
#pragma once

#include <string>

namespace panel {

constexpr int DefaultPort = 8470;

struct ListenAddress {
  std::string address = "127.0.0.1";  // as given, without brackets
  int port = DefaultPort;             // 0: any free port
};

// "ADDR:PORT" with ADDR an IPv4 address, a name, or an IPv6 address in brackets.
bool SplitListen(const std::string& text, ListenAddress& listen);

// True for 127.0.0.0/8, ::1 and localhost: reachable from this machine only.
bool IsLoopback(const std::string& address);
// True for 0.0.0.0 and :: (every address of the machine).
bool IsWildcard(const std::string& address);

// "http://ADDR:PORT/", an IPv6 address in brackets.
std::string UrlOf(const std::string& address, int port);

}  // namespace panel
