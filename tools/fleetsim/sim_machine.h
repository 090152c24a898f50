// SPDX-License-Identifier: MIT
// One simulated machine: its units' state and its own connection to the broker, published on
// exactly the topics and payloads tolvard publishes (the same code makes them), with the same
// "online" and will "offline" on its status topic. It takes the output commands as tolvard
// does and answers them on the unit's result topic.
//
// Its client is driven by the loop of one thread (machine_loop.h): nothing here blocks, and a
// machine is only ever touched on that thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "fleet_options.h"
#include "unit_watch.h"

struct mosquitto;
struct mosquitto_message;

namespace fleetsim {

// What all machines count, for the summary and the report of the first connections.
struct FleetTally {
  std::atomic<uint64_t> changes{0};   // input changes published
  std::atomic<uint64_t> skipped{0};   // changes not made: the machine's messages were not out yet
  std::atomic<uint64_t> commands{0};  // output commands carried out
  std::atomic<uint64_t> connections{0};
  std::atomic<int> firstConnected{0};  // machines connected (and published in full) at least once
};

using Say = std::function<void(const std::string& line)>;

class SimMachine {
 public:
  // Messages handed to the client and not yet written, at most; a change beyond that waits.
  static constexpr int MostUnwritten = 1000;

  SimMachine(std::string id, const FleetOptions& options, const std::string& password,
             FleetTally& tally, Say say);
  ~SimMachine();
  SimMachine(const SimMachine&) = delete;
  SimMachine& operator=(const SimMachine&) = delete;

  // The client with its will, login and callbacks; false with error set when it cannot be had.
  bool Configure(std::string& error);
  const std::string& Id() const { return id_; }
  mosquitto* Client() { return client_; }
  int Socket() const;

  // Begins a connection (non-blocking); false when it could not even begin.
  bool Connect(std::chrono::steady_clock::time_point now);
  bool Connected() const { return connected_; }
  // No connection and none under way: one is due, unless dropped or ending.
  bool WantsConnection() const { return !connecting_ && !connected_ && !dropped_ && !ending_; }
  // A connection begun that the broker has not accepted by then is cut.
  bool ConnectOverdue(std::chrono::steady_clock::time_point now) const;
  // The loop saw the connection end (or fail).
  void Lost();

  // The connection cut without a word, as a machine that dies: the broker sends the will.
  void Drop();
  bool Dropped() const { return dropped_; }
  void Revive() { dropped_ = false; }

  // One input bit of one unit toggled; false when the machine cannot publish now.
  bool ChangeInput(std::mt19937& rng);
  // The inputs of unit (1 or 2) set to value; false when there is no such unit or no connection.
  bool SetInputs(int unit, uint16_t value);
  // Says "offline" and disconnects: the end of the run.
  void End();
  bool Ending() const { return ending_; }

 private:
  static void OnConnect(mosquitto*, void* self, int code);
  static void OnDisconnect(mosquitto*, void* self, int code);
  static void OnPublish(mosquitto*, void* self, int mid);
  static void OnMessage(mosquitto*, void* self, const mosquitto_message* message);
  void Accepted();
  void Take(const std::string& topic, const std::string& payload, bool retained);
  // Publishes what differs between the unit as it was and as it is now.
  void PublishChange(const unitwatch::UnitSnapshot& before, const unitwatch::UnitSnapshot& after);
  void PublishUnit(const unitwatch::UnitSnapshot& unit);
  bool Publish(const std::string& topic, const std::string& payload, bool retain, int qos);

  const std::string id_;
  const std::string root_;  // prefix/machine
  const std::string statusTopic_;
  const FleetOptions& options_;
  const std::string password_;
  FleetTally& tally_;
  const Say say_;
  mosquitto* client_ = nullptr;
  std::vector<unitwatch::UnitSnapshot> units_;

  bool connecting_ = false;
  bool connected_ = false;
  bool everConnected_ = false;
  bool dropped_ = false;
  bool ending_ = false;
  bool addressSet_ = false;
  std::chrono::steady_clock::time_point connectBegan_{};
  int unwritten_ = 0;
};

}  // namespace fleetsim
