// SPDX-License-Identifier: MIT
#include "access_guard.h"

#include <algorithm>
#include <cctype>

#include "listen_address.h"
#include "socket_io.h"

namespace panel {

namespace {

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// An address written as digits, as the system's own reading of one takes it.
bool IsIpv4Literal(const std::string& text) {
  in_addr address{};
  return inet_pton(AF_INET, text.c_str(), &address) == 1;
}

bool IsIpv6Literal(const std::string& text) {
  in6_addr address{};
  return inet_pton(AF_INET6, text.c_str(), &address) == 1;
}

// Equal in time that does not depend on where the texts first differ.
bool SameSecret(const std::string& given, const std::string& token) {
  unsigned char difference = given.size() == token.size() ? 0 : 1;
  for (std::size_t i = 0; i < given.size(); ++i) {
    difference |= static_cast<unsigned char>(given[i] ^ token[i % token.size()]);
  }
  return difference == 0;
}

std::string CookieValue(const std::string& header, const std::string& name) {
  std::size_t at = 0;
  while (at < header.size()) {
    std::size_t end = header.find(';', at);
    if (end == std::string::npos) end = header.size();
    std::string pair = header.substr(at, end - at);
    const std::size_t first = pair.find_first_not_of(' ');
    pair = first == std::string::npos ? "" : pair.substr(first);
    if (pair.compare(0, name.size() + 1, name + "=") == 0) return pair.substr(name.size() + 1);
    at = end + 1;
  }
  return "";
}

}  // namespace

bool IsOwnAuthority(const AccessRules& rules, const std::string& authority) {
  std::string name;
  std::string portText;
  const std::string text = Lower(authority);
  if (!text.empty() && text[0] == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string::npos) return false;
    name = text.substr(1, close - 1);
    if (close + 1 < text.size()) {
      if (text[close + 1] != ':') return false;
      portText = text.substr(close + 2);
    }
    if (!IsIpv6Literal(name)) return false;
  } else {
    const std::size_t colon = text.find(':');
    name = text.substr(0, colon);
    if (colon != std::string::npos) portText = text.substr(colon + 1);
  }
  if (name.empty()) return false;
  int port = 80;
  if (!portText.empty() || text.back() == ':') {
    if (portText.empty() || portText.size() > 5 ||
        portText.find_first_not_of("0123456789") != std::string::npos) {
      return false;
    }
    port = std::stoi(portText);
  }
  if (port != rules.port) return false;
  const std::string listen = Lower(rules.listenAddress);
  if (!IsWildcard(listen) && name == listen) return true;
  if (name == "localhost" || name == "127.0.0.1" || name == "::1") return true;
  for (const std::string& allowed : rules.allowedHosts) {
    if (name == Lower(allowed)) return true;
  }
  // Listening on every address: any address literal names this machine, and a literal cannot
  // be rebound the way a name can.
  return IsWildcard(listen) && (IsIpv4Literal(name) || IsIpv6Literal(name));
}

AccessDecision CheckAccess(const AccessRules& rules, const RequestFacts& request) {
  AccessDecision decision;
  if (request.host.empty()) {
    decision.status = 400;
    decision.message = "the request has no Host header";
    return decision;
  }
  if (!IsOwnAuthority(rules, request.host)) {
    decision.status = 403;
    decision.message = "Host '" + request.host +
                       "' is not an address of this panel (name it in allowed-hosts of [panel] to "
                       "reach it by another name)";
    return decision;
  }
  if (request.hasOrigin) {
    const std::string scheme = "http://";
    const std::string origin = Lower(request.origin);
    if (origin.compare(0, scheme.size(), scheme) != 0 ||
        origin.find('/', scheme.size()) != std::string::npos ||
        !IsOwnAuthority(rules, origin.substr(scheme.size()))) {
      decision.status = 403;
      decision.message = "requests from pages of '" + request.origin + "' are refused";
      return decision;
    }
  }
  if (rules.token.empty()) return decision;
  std::string given;
  const std::string bearer = "Bearer ";
  if (request.authorization.compare(0, bearer.size(), bearer) == 0) {
    given = request.authorization.substr(bearer.size());
  } else if (request.hasQueryToken && request.method == "GET" && request.path == "/") {
    given = request.queryToken;
    decision.grantCookie = true;
  } else {
    given = CookieValue(request.cookie, TokenCookie);
  }
  if (given.empty()) {
    decision.status = 401;
    decision.grantCookie = false;
    decision.message =
        "this panel needs its token: send 'Authorization: Bearer TOKEN', or open the page "
        "once as /?token=TOKEN";
    return decision;
  }
  if (!SameSecret(given, rules.token)) {
    decision.status = 401;
    decision.grantCookie = false;
    decision.message = "the token is wrong";
    return decision;
  }
  return decision;
}

}  // namespace panel
