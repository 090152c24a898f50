// SPDX-License-Identifier: MIT
// What [panel] of tolvard's configuration sets: where the panel listens and who may use it.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "listen_address.h"

namespace tolvard {

struct PanelSettings {
  bool enabled = false;
  panel::ListenAddress listen;            // 127.0.0.1:8470
  std::string tokenFile;                  // empty: a token made at start, unless noToken
  bool noToken = false;                   // no token at all (loopback only)
  std::vector<std::string> allowedHosts;  // further names the page may be reached by
  // How long a request waits for its command to be carried out before it is answered 504.
  std::chrono::milliseconds commandWait{5000};
  // The fleet page: every machine publishing below [mqtt]'s prefix on [mqtt]'s broker.
  bool fleet = false;
  bool fleetControl = false;  // whether the page may drive the other machines' outputs
};

}  // namespace tolvard
