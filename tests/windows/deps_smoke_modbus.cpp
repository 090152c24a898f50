// SPDX-License-Identifier: MIT
// libmodbus's TCP server and client against each other on 127.0.0.1.
#include <modbus.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <array>
#include <cstdint>
#include <thread>

#include "check_lines.h"
#include "deps_smoke.h"

namespace depssmoke {

using checklines::Check;
using checklines::CheckEqual;

void CheckModbus() {
  // Port 0: the listening socket takes a free one, read back from it.
  modbus_t* server = modbus_new_tcp("127.0.0.1", 0);
  Check(server != nullptr, "modbus: server context");
  if (server == nullptr) return;
  const int listening = modbus_tcp_listen(server, 1);
  Check(listening >= 0, "modbus: listening on 127.0.0.1", listening, 0);
  sockaddr_in bound{};
  int boundLength = sizeof bound;
  const bool named =
      listening >= 0 && getsockname(static_cast<SOCKET>(listening),
                                    reinterpret_cast<sockaddr*>(&bound), &boundLength) == 0;
  Check(named, "modbus: the listening port is known", named ? 0 : WSAGetLastError(), 0);
  modbus_t* client = named ? modbus_new_tcp("127.0.0.1", ntohs(bound.sin_port)) : nullptr;
  modbus_mapping_t* mapping = modbus_mapping_new(0, 0, 4, 0);
  Check(mapping != nullptr, "modbus: register map");
  if (client != nullptr && mapping != nullptr) {
    const std::array<std::uint16_t, 4> held = {0x1234, 0xBEEF, 0x0000, 0xFFFF};
    for (std::size_t i = 0; i < held.size(); ++i) mapping->tab_registers[i] = held[i];
    modbus_set_response_timeout(client, BoundSeconds, 0);
    modbus_set_indication_timeout(server, BoundSeconds, 0);
    const int connected = modbus_connect(client);
    CheckEqual(connected, 0, "modbus: the client connected");
    // The connection waits in the backlog: accepted here, then served while the client asks.
    int accepting = listening;
    const int accepted = connected == 0 ? modbus_tcp_accept(server, &accepting) : -1;
    Check(accepted >= 0, "modbus: the server accepted the client", accepted, 0);
    if (accepted >= 0) {
      int replied = -1;
      std::thread serving([&] {
        std::array<std::uint8_t, MODBUS_TCP_MAX_ADU_LENGTH> query{};
        const int received = modbus_receive(server, query.data());
        if (received > 0) replied = modbus_reply(server, query.data(), received, mapping);
      });
      std::array<std::uint16_t, 4> read{};
      const int count =
          modbus_read_registers(client, 0, static_cast<int>(read.size()), read.data());
      serving.join();
      Check(replied > 0, "modbus: the server answered the read", replied, 1);
      CheckEqual(count, static_cast<long>(read.size()), "modbus: four holding registers read");
      Check(read == held, "modbus: the registers hold what the server holds", read[1], held[1]);
      modbus_close(server);
    }
    modbus_close(client);
  }
  if (listening >= 0) closesocket(static_cast<SOCKET>(listening));
  if (mapping != nullptr) modbus_mapping_free(mapping);
  if (client != nullptr) modbus_free(client);
  modbus_free(server);
}

}  // namespace depssmoke
