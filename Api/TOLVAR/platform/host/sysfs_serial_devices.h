// USB serial terminals found in sysfs (ttyACM and ttyUSB devices on a USB interface), each
// presented as Windows presents a USB CDC port:
//   hardware ids   "USB\VID_vvvv&PID_pppp&REV_rrrr", then "USB\VID_vvvv&PID_pppp"
//   location       "Port_#pppp.Hub_#hhhh": the port is the last number of the device's port
//                  chain; the hub is the bus number for a device on a root-hub port, and the
//                  port its hub is plugged into for a device behind a further hub
//   port name      the terminal's name under /dev, e.g. "ttyACM0"
#pragma once

#include <string>
#include <vector>

#include "host_device.h"

std::vector<HostDevice> ReadSysfsSerialDevices(const std::string& sysfsRoot);
