// SPDX-License-Identifier: MIT
// The service's local API: JSON lines on a Unix socket (a named pipe on Windows: the transport
// is local_endpoint.h). Each client is admitted by its credentials (the service's own user,
// root, and members of the configured group), and held
// to bounds: the length of a request line, the number of clients, what it leaves unread, and
// how long it may stay without a complete request. One thread serves every client without
// blocking on any, so a slow client never holds up another or a unit's poller.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "front_end.h"
#include "local_endpoint.h"
#include "service_config.h"
#include "service_json.h"
#include "snapshot_hub.h"
#include "unit_owner.h"

namespace tolvard {

class LocalApi : public FrontEnd {
 public:
  LocalApi(const ServiceParts& parts, LocalSettings settings);
  ~LocalApi() override;  // Stop()
  LocalApi(const LocalApi&) = delete;
  LocalApi& operator=(const LocalApi&) = delete;

  const char* Name() const override { return "local"; }
  // Takes the socket (a stale one left by a killed service is replaced; a live one is not)
  // and starts serving. False with error saying why.
  bool Start(std::string& error) override;
  std::string Where() const override { return path_; }
  // Closes every client and the socket, and removes the socket file if it is still its own.
  void Stop() override;
  const std::string& Path() const { return path_; }

  struct Inbox;  // what the pollers and the hub hand to the serving thread

 private:
  struct Client;
  void Serve();
  void Accept();
  void ReadFrom(Client& client);
  void Handle(Client& client, const std::string& line);
  void Queue(Client& client, const std::string& line);
  void Flush(Client& client);
  void SubscribeUnits(Client& client, const std::vector<int32_t>& units);
  void UnsubscribeUnits(Client& client, const std::vector<int32_t>& units);
  void Deliver();
  void AskHistory(Client& client, const Request& request);

  SnapshotHub& hub_;
  const std::map<int32_t, UnitOwner*> owners_;
  const LocalSettings settings_;
  const bool allowUpgrade_;
  History* const history_;
  std::string path_;
  std::unique_ptr<LocalEndpoint> endpoint_;
  std::shared_ptr<Inbox> inbox_;
  std::map<uint64_t, std::unique_ptr<Client>> clients_;
  uint64_t nextClient_ = 1;
  std::map<int32_t, std::size_t> unitSubscribers_;  // clients subscribed to each unit
  std::map<int32_t, SnapshotHub::Token> hubTokens_;
  std::thread thread_;
};

}  // namespace tolvard
