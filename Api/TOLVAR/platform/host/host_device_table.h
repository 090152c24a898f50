// SPDX-License-Identifier: MIT
// The host's table of serial devices, taken at every enumeration from its sources: the tests'
// fixture, the system's USB serial ports (what is known of them kept while they are unchanged),
// then the boards announced by the simulator.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "host_device.h"

// One enumeration's devices: the fixture and the system's ports, each shared rather than
// copied, then the boards announced.
struct HostDeviceTable {
  std::shared_ptr<const std::vector<HostDevice>> fixture;
  std::shared_ptr<const std::vector<HostDevice>> system;
  std::vector<HostDevice> found;

  std::size_t Size() const { return fixture->size() + system->size() + found.size(); }
  const HostDevice& operator[](std::size_t i) const {
    if (i < fixture->size()) return (*fixture)[i];
    i -= fixture->size();
    return i < system->size() ? (*system)[i] : found[i - system->size()];
  }
};

HostDeviceTable CollectHostDevices();

// Whether the terminal port ("pts/5"), just opened, may be driven as far as announcements go:
// yes when the last enumeration on this thread read no announcement naming it, else only while
// that very announcement still stands and names it. Called after the open and before anything
// reaches the terminal: a board withdrawn between the search and the open may have left its
// terminal's number to another program.
bool HostPortStillAnnounced(const std::string& port);
// Runs the tests' hook, if one is set, just before a port is opened.
void HostBeforePortOpen(const std::string& port);
