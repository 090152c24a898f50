// SPDX-License-Identifier: MIT
// The serial ports of Linux: USB serial terminals found in sysfs (ttyACM and ttyUSB devices on
// a USB interface), each presented as Windows presents a USB CDC port:
//   hardware ids   "USB\VID_vvvv&PID_pppp&REV_rrrr", then "USB\VID_vvvv&PID_pppp"
//   location       "Port_#pppp.Hub_#hhhh": the port is the last number of the device's port
//                  chain; the hub is the bus number for a device on a root-hub port, and the
//                  port its hub is plugged into for a device behind a further hub
//   port name      the terminal's name under /dev, e.g. "ttyACM0"
// What a search learns is kept for the next one while the terminals are unchanged
// (serial_device_cache.h): an open's hundred attempts read the attributes once.
#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "../../board/device_names.h"
#include "serial_device_cache.h"
#include "serial_devices.h"

namespace {

constexpr int MaxLevels = 4;  // from the terminal's device up to its USB device
// Linux numbers at most 256 ttyACM and 512 ttyUSB terminals; a listing with more candidates than
// this is read only this far, and not kept.
constexpr std::size_t MaxTerminalsListed = 4096;

// The cheapest test, on the name the listing gives: only the USB serial drivers' terminals are
// looked at any further. The machine's consoles, virtual terminals and on-board serial ports
// (tty0, console, ttyS0, ...) cost nothing more.
bool IsUsbSerialName(const char* name) {
  return (std::strncmp(name, "ttyACM", 6) == 0 || std::strncmp(name, "ttyUSB", 6) == 0) &&
         name[6] != '\0';
}

// Whether what was read of a terminal settles what it is. Something absent does (a terminal
// with no device, a device with no USB attributes); a failure for any other reason (out of
// descriptors or memory, say) may pass, and what was read is then used once and not kept.
struct Reading {
  bool unsure = false;
  // After a call that failed, with its errno.
  void Failed() {
    if (errno != ENOENT && errno != ENOTDIR) unsure = true;
  }
};

// Every attribute is read relative to its device's open directory, so a search costs a few
// calls per terminal and no path is resolved again.
bool Exists(int dir, const char* name, Reading& reading) {
  struct stat status {};
  if (fstatat(dir, name, &status, 0) == 0) return true;
  reading.Failed();
  return false;
}

// The first line of a small attribute: one open, one read.
bool ReadAttribute(int dir, const char* name, std::string& value, Reading& reading) {
  constexpr std::size_t MaxLine = 64;
  const int fd = openat(dir, name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    reading.Failed();
    return false;
  }
  char buffer[MaxLine + 2];
  const ssize_t n = read(fd, buffer, sizeof buffer);
  if (n < 0) reading.Failed();
  close(fd);
  if (n <= 0) return false;
  std::size_t length = static_cast<std::size_t>(n);
  const auto* newline = static_cast<const char*>(std::memchr(buffer, '\n', length));
  if (newline != nullptr) length = static_cast<std::size_t>(newline - buffer);
  if (length > MaxLine) return false;
  value.assign(buffer, length);
  return true;
}

bool ReadHex(int dir, const char* name, unsigned& value, Reading& reading) {
  std::string text;
  if (!ReadAttribute(dir, name, text, reading) || text.empty() || text.size() > 4) return false;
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
  bool Up(Reading& reading) {
    const int parent = openat(fd_, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parent < 0) reading.Failed();
    close(fd_);
    fd_ = parent;
    return fd_ >= 0;
  }

 private:
  int fd_;
};

// The device of one terminal of the directory open on ttys, when it lies on an interface of a
// USB device. Whether the answer is sure is left in reading.
bool DeviceOf(int ttys, const std::string& name, HostDevice& device, Reading& reading) {
  if (!IsPlainDeviceName(name)) return false;
  const std::string link = name + "/device";
  Directory dir(openat(ttys, link.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.Fd() < 0) {  // dangling, or no device
    reading.Failed();
    return false;
  }
  bool onInterface = false;
  for (int level = 0; level < MaxLevels; ++level) {
    if (level > 0 && !dir.Up(reading)) return false;
    if (Exists(dir.Fd(), "bInterfaceNumber", reading)) onInterface = true;
    if (!Exists(dir.Fd(), "idVendor", reading)) continue;
    unsigned vendor = 0, product = 0, revision = 0;
    std::string bus, chain;
    std::wstring location;
    if (!onInterface || !ReadHex(dir.Fd(), "idVendor", vendor, reading) ||
        !ReadHex(dir.Fd(), "idProduct", product, reading) ||
        !ReadHex(dir.Fd(), "bcdDevice", revision, reading) ||
        !ReadAttribute(dir.Fd(), "busnum", bus, reading) ||
        !ReadAttribute(dir.Fd(), "devpath", chain, reading) || !LocationOf(bus, chain, location)) {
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

// The candidate terminals of the directory open on ttys, in its own order. False when it could
// not be listed whole: listed then holds what was read before the error.
bool ListTerminals(int ttys, TerminalListing& listed) {
  listed.clear();
  const int listingFd = dup(ttys);
  DIR* listing = listingFd < 0 ? nullptr : fdopendir(listingFd);
  if (listing == nullptr) {
    if (listingFd >= 0) close(listingFd);
    return false;
  }
  bool whole = false;
  for (;;) {
    errno = 0;
    const dirent* entry = readdir(listing);
    if (entry == nullptr) {
      whole = errno == 0;
      break;
    }
    if (!IsUsbSerialName(entry->d_name)) continue;
    if (listed.size() == MaxTerminalsListed) break;
    listed.push_back({entry->d_name, entry->d_ino});
  }
  closedir(listing);
  return whole;
}

// The devices of the listed terminals read afresh, in name order, as the walk of the device
// table gives them; sure is false when some terminal could not be read for a reason that may
// pass.
SharedDevices ReadTerminals(int ttys, const TerminalListing& listed, bool& sure) {
  std::vector<std::string> names;
  names.reserve(listed.size());
  for (const ListedTerminal& terminal : listed) names.push_back(terminal.name);
  std::sort(names.begin(), names.end());
  auto devices = std::make_shared<std::vector<HostDevice>>();
  Reading reading;
  for (const std::string& name : names) {
    HostDevice device;
    if (DeviceOf(ttys, name, device, reading)) devices->push_back(std::move(device));
  }
  sure = !reading.unsure;
  return devices;
}

// What the last search learnt, for the next one.
SerialDeviceCache cache;

const SharedDevices& NoDevices() {
  static const SharedDevices none = std::make_shared<const std::vector<HostDevice>>();
  return none;
}

}  // namespace

SharedDevices ListSerialDevices(const std::string& root) {
  const std::string sysfsRoot = root.empty() ? "/sys" : root;
  const int ttys = open((sysfsRoot + "/class/tty").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (ttys < 0) return NoDevices();
  struct stat status {};
  struct statfs system {};
  const bool stated = fstat(ttys, &status) == 0 && fstatfs(ttys, &system) == 0;
  // The change test (serial_device_cache.h): on sysfs the listing, so it is read first; on any
  // other file system the directory's status alone, and the listing only once that changed.
  const bool onSysfs = stated && system.f_type == SYSFS_MAGIC;
  TerminalListing listed;
  bool whole = onSysfs && ListTerminals(ttys, listed);
  SharedDevices found;
  if (stated && (whole || !onSysfs)) found = cache.Find(root, status, listed);
  if (found == nullptr) {
    if (!onSysfs) whole = ListTerminals(ttys, listed);
    bool sure = false;
    found = ReadTerminals(ttys, listed, sure);
    if (stated && whole && sure) {
      timespec now{};
      clock_gettime(CLOCK_REALTIME, &now);
      if (!onSysfs) listed.clear();  // kept by the directory's status alone
      cache.Keep(root, status, std::move(listed), found, now);
    }
  }
  close(ttys);
  return found;
}
