// SPDX-License-Identifier: MIT
// Who may use the panel: the Host and Origin of every request must be the panel's own (so a
// page of another site, or a name rebound to this machine, cannot drive the outputs), and when
// the panel has a token every request carries it (a header, or the cookie the page got).
#pragma once

#include <string>
#include <vector>

namespace panel {

constexpr const char* TokenCookie = "tolvar_panel_token";

struct AccessRules {
  std::string listenAddress;              // as listened on, without brackets
  int port = 0;                           // the port actually bound
  std::vector<std::string> allowedHosts;  // further names, from allowed-hosts
  std::string token;                      // empty: no token needed
};

// The parts of a request that decide; empty when the request has no such header.
struct RequestFacts {
  std::string method;
  std::string path;
  std::string host;
  std::string origin;
  bool hasOrigin = false;
  std::string authorization;
  std::string cookie;
  std::string queryToken;  // ?token= of the page's own address
  bool hasQueryToken = false;
};

struct AccessDecision {
  int status = 0;            // 0: allowed; else the refusal's status
  std::string message;       // why refused
  bool grantCookie = false;  // the page's address carried the right token: set the cookie
};

AccessDecision CheckAccess(const AccessRules& rules, const RequestFacts& request);

// host[:port] as a Host header or an origin's authority carries it: true when it names this
// panel by one of its names and the bound port.
bool IsOwnAuthority(const AccessRules& rules, const std::string& authority);

}  // namespace panel
