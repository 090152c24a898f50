// SPDX-License-Identifier: MIT
// tolvard's Modbus TCP front-end. One thread accepts, admitting only clients of the configured
// networks and at most the configured number at once; each connection has a thread of its own,
// so a slow or silent client holds up nobody else, and every wait of it is bounded (a frame's
// bytes, the answer's sending, the command, the idle time). A malformed frame closes its own
// connection and nothing else. While any client is connected the server subscribes to every
// unit, so the owners read at the interval and reads are answered from the hub: a hundred
// clients cost no more board reads than one.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "front_end.h"
#include "modbus_request.h"
#include "modbus_settings.h"
#include "owner_access.h"
#include "socket_io.h"

namespace tolvard {

class ModbusServer : public FrontEnd {
 public:
  ModbusServer(const ServiceParts& parts, ModbusSettings settings);
  ~ModbusServer() override;  // Stop()
  ModbusServer(const ModbusServer&) = delete;
  ModbusServer& operator=(const ModbusServer&) = delete;

  const char* Name() const override { return "modbus"; }
  // Binds the address and port and starts accepting. False with error saying why (a port
  // below 1024 without CAP_NET_BIND_SERVICE, an address in use, ...).
  bool Start(std::string& error) override;
  std::string Where() const override;
  // Closes every connection (a command under way is waited for, within the bound) and the
  // listening socket.
  void Stop() override;

 private:
  struct Connection;
  void Accept();
  void AcceptOne();
  void Serve(Connection& connection);
  void Reap(bool all);
  void Left();

  SnapshotHub& hub_;
  const std::map<int32_t, UnitOwner*> owners_;
  const ModbusSettings settings_;
  const modbus::AnswerOptions options_;
  modbus::OwnerAccess access_;
  netio::Socket listenFd_ = netio::NoSocket;
  netio::WakeSignal stop_;  // readable once Stop() is called, waking every thread
  std::thread acceptor_;
  std::mutex mutex_;  // guards what follows
  std::list<std::unique_ptr<Connection>> connections_;
  std::size_t live_ = 0;  // connections whose thread has not ended
  bool subscribed_ = false;
  SnapshotHub::Token token_ = 0;
};

}  // namespace tolvard
