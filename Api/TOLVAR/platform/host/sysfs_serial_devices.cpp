// The serial ports of Linux: USB serial terminals found in sysfs (ttyACM and ttyUSB devices on
// a USB interface), each presented as Windows presents a USB CDC port:
//   hardware ids   "USB\VID_vvvv&PID_pppp&REV_rrrr", then "USB\VID_vvvv&PID_pppp"
//   location       "Port_#pppp.Hub_#hhhh": the port is the last number of the device's port
//                  chain; the hub is the bus number for a device on a root-hub port, and the
//                  port its hub is plugged into for a device behind a further hub
//   port name      the terminal's name under /dev, e.g. "ttyACM0"
#include "serial_devices.h"

#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <fstream>

#include "device_names.h"

namespace {

constexpr int kMaxLevels = 4;  // from the terminal's device up to its USB device

bool IsUsbSerialName(const std::string& name) {
  return (name.compare(0, 6, "ttyACM") == 0 || name.compare(0, 6, "ttyUSB") == 0) &&
         name.size() > 6 && IsPlainDeviceName(name);
}

bool Exists(const std::string& path) {
  struct stat status {};
  return stat(path.c_str(), &status) == 0;
}

// The first line of a small sysfs attribute.
bool ReadAttribute(const std::string& path, std::string& value) {
  std::ifstream in(path);
  if (!in || !std::getline(in, value)) return false;
  if (value.size() > 64) return false;
  return true;
}

bool ReadHex(const std::string& path, unsigned& value) {
  std::string text;
  if (!ReadAttribute(path, text) || text.empty() || text.size() > 4) return false;
  char* end = nullptr;
  const unsigned long read = std::strtoul(text.c_str(), &end, 16);
  if (end == nullptr || *end != '\0') return false;
  value = static_cast<unsigned>(read);
  return true;
}

bool ReadDecimal(const std::string& text, unsigned& value) {
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  value = static_cast<unsigned>(std::stoul(text));
  return true;
}

std::string Parent(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos || slash == 0 ? std::string() : path.substr(0, slash);
}

std::wstring Format(const char* format, unsigned a, unsigned b, unsigned c = 0) {
  char text[64];
  std::snprintf(text, sizeof text, format, a, b, c);
  return Widen(text);
}

// "Port_#pppp.Hub_#hhhh" from the bus number and the port chain ("7", "1.4").
bool LocationOf(const std::string& busText, const std::string& chain, std::wstring& location) {
  unsigned bus = 0;
  if (!ReadDecimal(busText, bus)) return false;
  std::vector<unsigned> ports;
  std::size_t start = 0;
  while (start <= chain.size()) {
    std::size_t end = chain.find('.', start);
    if (end == std::string::npos) end = chain.size();
    unsigned port = 0;
    if (!ReadDecimal(chain.substr(start, end - start), port)) return false;
    ports.push_back(port);
    start = end + 1;
  }
  const unsigned hub = ports.size() == 1 ? bus : ports[ports.size() - 2];
  location = Format("Port_#%04u.Hub_#%04u", ports.back(), hub);
  return true;
}

// The device of one terminal, when it lies on an interface of a USB device.
bool DeviceOf(const std::string& sysfsRoot, const std::string& name, HostDevice& device) {
  char resolved[PATH_MAX];
  const std::string link = sysfsRoot + "/class/tty/" + name + "/device";
  if (realpath(link.c_str(), resolved) == nullptr) return false;  // dangling, or no device
  std::string dir = resolved;
  bool onInterface = false;
  for (int level = 0; level < kMaxLevels && !dir.empty(); ++level, dir = Parent(dir)) {
    if (Exists(dir + "/bInterfaceNumber")) onInterface = true;
    if (!Exists(dir + "/idVendor")) continue;
    unsigned vendor = 0, product = 0, revision = 0;
    std::string bus, chain;
    std::wstring location;
    if (!onInterface || !ReadHex(dir + "/idVendor", vendor) || !ReadHex(dir + "/idProduct", product) ||
        !ReadHex(dir + "/bcdDevice", revision) || !ReadAttribute(dir + "/busnum", bus) ||
        !ReadAttribute(dir + "/devpath", chain) || !LocationOf(bus, chain, location)) {
      return false;
    }
    device.portName = Widen(name);
    device.hardwareIds = HostMultiStringProperty(
        {Format("USB\\VID_%04X&PID_%04X&REV_%04X", vendor, product, revision),
         Format("USB\\VID_%04X&PID_%04X", vendor, product)});
    device.location = HostStringProperty(location);
    return true;
  }
  return false;
}

}  // namespace

std::vector<HostDevice> ListSerialDevices(const std::string& root) {
  const std::string sysfsRoot = root.empty() ? "/sys" : root;
  std::vector<HostDevice> devices;
  DIR* listing = opendir((sysfsRoot + "/class/tty").c_str());
  if (listing == nullptr) return devices;
  std::vector<std::string> names;
  while (const dirent* entry = readdir(listing)) {
    if (IsUsbSerialName(entry->d_name)) names.push_back(entry->d_name);
  }
  closedir(listing);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    HostDevice device;
    if (DeviceOf(sysfsRoot, name, device)) devices.push_back(std::move(device));
  }
  return devices;
}
