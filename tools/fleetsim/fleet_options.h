// SPDX-License-Identifier: MIT
// What tolvar-fleetsim is told: the broker, the topics' prefix, how many machines it plays and
// how often their inputs change.
#pragma once

#include <chrono>
#include <string>

namespace fleetsim {

struct FleetOptions {
  std::string host = "localhost";
  int port = 1883;
  std::string prefix = "tolvar";
  std::string names = "sim";  // machine ids NAMES-0001, NAMES-0002, ...
  int first = 1;              // the number of the first machine
  int machines = 1;
  int units = 2;           // units of each machine, 1 or 2
  double rate = 1.0;       // input changes per second of each machine (0: none)
  int threads = 2;         // network threads, the machines shared out among them
  int connectRate = 1000;  // connections begun per second at most, across the threads
  int keepaliveSeconds = 30;
  std::string username;
  std::string passwordFile;
  std::chrono::milliseconds duration{0};  // 0: until stopped
  bool control = false;                   // take commands on standard input
};

}  // namespace fleetsim
