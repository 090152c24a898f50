// SPDX-License-Identifier: MIT
// The serial ports of Linux: USB serial terminals found in sysfs (ttyACM and ttyUSB devices on
// a USB interface), each presented as Windows presents a USB CDC port:
//   hardware ids   "USB\VID_vvvv&PID_pppp&REV_rrrr", then "USB\VID_vvvv&PID_pppp"
//   location       "Port_#pppp.Hub_#hhhh": the port is the last number of the device's port
//                  chain; the hub is the bus number for a device on a root-hub port, and the
//                  port its hub is plugged into for a device behind a further hub
//   port name      the terminal's name under /dev, e.g. "ttyACM0"
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "../../board/device_names.h"
#include "serial_devices.h"

namespace {

constexpr int MaxLevels = 4;  // from the terminal's device up to its USB device

bool IsUsbSerialName(const std::string& name) {
  return (name.compare(0, 6, "ttyACM") == 0 || name.compare(0, 6, "ttyUSB") == 0) &&
         name.size() > 6 && IsPlainDeviceName(name);
}

// Every attribute is read relative to its device's open directory, so a search costs a few
// calls per terminal and no path is resolved again.
bool Exists(int dir, const char* name) {
  struct stat status {};
  return fstatat(dir, name, &status, 0) == 0;
}

// The first line of a small attribute: one open, one read.
bool ReadAttribute(int dir, const char* name, std::string& value) {
  constexpr std::size_t MaxLine = 64;
  const int fd = openat(dir, name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buffer[MaxLine + 2];
  const ssize_t n = read(fd, buffer, sizeof buffer);
  close(fd);
  if (n <= 0) return false;
  std::size_t length = static_cast<std::size_t>(n);
  const auto* newline = static_cast<const char*>(std::memchr(buffer, '\n', length));
  if (newline != nullptr) length = static_cast<std::size_t>(newline - buffer);
  if (length > MaxLine) return false;
  value.assign(buffer, length);
  return true;
}

bool ReadHex(int dir, const char* name, unsigned& value) {
  std::string text;
  if (!ReadAttribute(dir, name, text) || text.empty() || text.size() > 4) return false;
  char* end = nullptr;
  const unsigned long read = std::strtoul(text.c_str(), &end, 16);
  if (end == nullptr || *end != '\0') return false;
  value = static_cast<unsigned>(read);
  return true;
}

bool ReadDecimal(const std::string& text, unsigned& value) {
  if (text.empty() || text.size() > 5 ||
      text.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  value = static_cast<unsigned>(std::stoul(text));
  return true;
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

// A directory descriptor, closed when it goes.
class Directory {
 public:
  explicit Directory(int fd) : fd_(fd) {}
  ~Directory() {
    if (fd_ >= 0) close(fd_);
  }
  Directory(const Directory&) = delete;
  Directory& operator=(const Directory&) = delete;
  int Fd() const { return fd_; }
  // Moves to the parent directory; false when it cannot be opened.
  bool Up() {
    const int parent = openat(fd_, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    close(fd_);
    fd_ = parent;
    return fd_ >= 0;
  }

 private:
  int fd_;
};

// The device of one terminal, when it lies on an interface of a USB device.
bool DeviceOf(const std::string& sysfsRoot, const std::string& name, HostDevice& device) {
  const std::string link = sysfsRoot + "/class/tty/" + name + "/device";
  Directory dir(open(link.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.Fd() < 0) return false;  // dangling, or no device
  bool onInterface = false;
  for (int level = 0; level < MaxLevels; ++level) {
    if (level > 0 && !dir.Up()) return false;
    if (Exists(dir.Fd(), "bInterfaceNumber")) onInterface = true;
    if (!Exists(dir.Fd(), "idVendor")) continue;
    unsigned vendor = 0, product = 0, revision = 0;
    std::string bus, chain;
    std::wstring location;
    if (!onInterface || !ReadHex(dir.Fd(), "idVendor", vendor) ||
        !ReadHex(dir.Fd(), "idProduct", product) || !ReadHex(dir.Fd(), "bcdDevice", revision) ||
        !ReadAttribute(dir.Fd(), "busnum", bus) || !ReadAttribute(dir.Fd(), "devpath", chain) ||
        !LocationOf(bus, chain, location)) {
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
