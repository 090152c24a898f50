// SPDX-License-Identifier: MIT
#include "client_network.h"

#include <cstring>

namespace tolvard {

namespace {

bool Matches(const ClientNetwork& network, bool v6, const uint8_t* address) {
  if (network.v6 != v6) return false;
  const int whole = network.prefix / 8;
  if (std::memcmp(network.address.data(), address, static_cast<std::size_t>(whole)) != 0) {
    return false;
  }
  const int rest = network.prefix % 8;
  if (rest == 0) return true;
  const uint8_t mask = static_cast<uint8_t>(0xFF00u >> rest);
  return (network.address[static_cast<std::size_t>(whole)] & mask) == (address[whole] & mask);
}

}  // namespace

bool ParseClientNetwork(const std::string& text, ClientNetwork& network, std::string& error) {
  ClientNetwork parsed;
  parsed.text = text;
  const std::size_t slash = text.find('/');
  const std::string address = text.substr(0, slash);
  if (inet_pton(AF_INET, address.c_str(), parsed.address.data()) == 1) {
    parsed.v6 = false;
  } else if (inet_pton(AF_INET6, address.c_str(), parsed.address.data()) == 1) {
    parsed.v6 = true;
  } else {
    error = "'" + text + "' is not a network: an IPv4 or IPv6 address, then /BITS";
    return false;
  }
  const int most = parsed.v6 ? 128 : 32;
  parsed.prefix = most;
  if (slash != std::string::npos) {
    const std::string bits = text.substr(slash + 1);
    if (bits.empty() || bits.size() > 3 ||
        bits.find_first_not_of("0123456789") != std::string::npos || std::stoi(bits) > most) {
      error = "'" + text + "': the prefix must be 0 to " + std::to_string(most);
      return false;
    }
    parsed.prefix = std::stoi(bits);
  }
  // Bits below the prefix would be ignored silently; a typo is more likely than a wish.
  for (int bit = parsed.prefix; bit < most; ++bit) {
    if ((parsed.address[static_cast<std::size_t>(bit / 8)] >> (7 - bit % 8)) & 1) {
      error = "'" + text + "' has bits set below its prefix of " + std::to_string(parsed.prefix);
      return false;
    }
  }
  network = parsed;
  return true;
}

std::vector<ClientNetwork> LoopbackNetworks() {
  std::vector<ClientNetwork> loopback(2);
  std::string unused;
  ParseClientNetwork("127.0.0.0/8", loopback[0], unused);
  ParseClientNetwork("::1/128", loopback[1], unused);
  return loopback;
}

bool Admitted(const std::vector<ClientNetwork>& networks, const sockaddr_storage& peer) {
  bool v6 = false;
  const uint8_t* address = nullptr;
  if (peer.ss_family == AF_INET) {
    address = reinterpret_cast<const uint8_t*>(
        &reinterpret_cast<const sockaddr_in*>(&peer)->sin_addr.s_addr);
  } else if (peer.ss_family == AF_INET6) {
    const in6_addr& six = reinterpret_cast<const sockaddr_in6*>(&peer)->sin6_addr;
    address = six.s6_addr;
    v6 = true;
    if (IN6_IS_ADDR_V4MAPPED(&six)) {
      address = six.s6_addr + 12;
      v6 = false;
    }
  } else {
    return false;
  }
  for (const ClientNetwork& network : networks) {
    if (Matches(network, v6, address)) return true;
  }
  return false;
}

}  // namespace tolvard
