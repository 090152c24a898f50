// SPDX-License-Identifier: MIT
#include "listen_address.h"

#include <cstdint>

#include "number_text.h"

namespace panel {

bool SplitListen(const std::string& text, ListenAddress& listen) {
  std::string address;
  std::string portText;
  if (!text.empty() && text[0] == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return false;
    }
    address = text.substr(1, close - 1);
    portText = text.substr(close + 2);
  } else {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos) return false;
    address = text.substr(0, colon);
    if (address.find(':') != std::string::npos) return false;  // IPv6 needs its brackets
    portText = text.substr(colon + 1);
  }
  uint32_t value = 0;
  if (address.empty() || portText.empty() ||
      portText.find_first_not_of("0123456789") != std::string::npos ||
      !ParseNumber(portText, 65535, value)) {
    return false;
  }
  listen.address = address;
  listen.port = static_cast<int>(value);
  return true;
}

bool IsLoopback(const std::string& address) {
  return address == "localhost" || address == "::1" || address.rfind("127.", 0) == 0;
}

bool IsWildcard(const std::string& address) {
  return address == "0.0.0.0" || address == "::" || address == "[::]";
}

std::string UrlOf(const std::string& address, int port) {
  const bool v6 = address.find(':') != std::string::npos;
  return "http://" + (v6 ? "[" + address + "]" : address) + ":" + std::to_string(port) + "/";
}

}  // namespace panel
