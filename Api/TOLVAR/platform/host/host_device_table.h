// The host's table of serial devices, taken fresh at every enumeration from its sources:
// the tests' fixture, the system's USB serial ports, then the boards announced by the
// simulator.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "host_device.h"

// One enumeration's devices: the fixture, shared rather than copied, then what the other
// sources found.
struct HostDeviceTable {
  std::shared_ptr<const std::vector<HostDevice>> fixture;
  std::vector<HostDevice> found;

  std::size_t Size() const { return fixture->size() + found.size(); }
  const HostDevice& operator[](std::size_t i) const {
    return i < fixture->size() ? (*fixture)[i] : found[i - fixture->size()];
  }
};

HostDeviceTable CollectHostDevices();
