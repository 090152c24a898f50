// SPDX-License-Identifier: MIT
// The client networks a network front-end admits: IPv4 and IPv6 networks written as CIDR
// ("192.168.4.0/24", "fd00::/8"), and whether a peer's address lies in one of them.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "socket_io.h"

namespace tolvard {

struct ClientNetwork {
  bool v6 = false;
  std::array<uint8_t, 16> address{};  // the first 4 bytes for IPv4
  int prefix = 0;                     // bits of address that count
  std::string text;                   // as written, for messages
};

// Reads "ADDRESS/BITS" (a bare address is the one host). False with error saying why: not an
// address, a prefix out of range, or bits set below the prefix ("192.168.4.7/24").
bool ParseClientNetwork(const std::string& text, ClientNetwork& network, std::string& error);

// 127.0.0.0/8 and ::1/128: the default, this machine only.
std::vector<ClientNetwork> LoopbackNetworks();

// Whether the peer (an AF_INET or AF_INET6 address; an IPv4 address mapped into IPv6 counts
// as IPv4) lies in one of the networks.
bool Admitted(const std::vector<ClientNetwork>& networks, const sockaddr_storage& peer);

}  // namespace tolvard
