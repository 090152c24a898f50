// SPDX-License-Identifier: MIT
#include "host_device_table.h"

#include <functional>
#include <mutex>
#include <string>

#include "../../board/board_announcements.h"
#include "host_test_hooks.h"
#include "serial_devices.h"

namespace {

std::mutex sourcesMutex;
std::shared_ptr<const std::vector<HostDevice>> fixtureDevices =
    std::make_shared<const std::vector<HostDevice>>();
std::string announceDirectoryOverride;
std::string deviceRoot;  // empty: the system's own
std::function<void(const std::string&)> beforePortOpen;

// Where the announced ports of this thread's last enumeration came from. Per thread, because a
// search and the open of what it found run on one thread, and another thread's search must not
// replace what this one found. At most the announcements one search reads.
struct AnnouncedPort {
  std::string port;
  AnnouncementSource source;
};
thread_local std::vector<AnnouncedPort> announcedPorts;

HostDevice DeviceOf(const BoardAnnouncement& board) {
  std::vector<std::wstring> ids;
  for (const std::string& id : board.hardwareIds) ids.push_back(Widen(id));
  HostDevice device;
  device.portName = Widen(board.portName);
  device.hardwareIds = HostMultiStringProperty(ids);
  device.location = HostStringProperty(Widen(board.location));
  return device;
}

}  // namespace

void HostSetFixtureDevices(std::vector<HostDevice> devices) {
  std::lock_guard<std::mutex> guard(sourcesMutex);
  fixtureDevices = std::make_shared<const std::vector<HostDevice>>(std::move(devices));
}

void HostSetAnnounceDirectory(const std::string& directory) {
  std::lock_guard<std::mutex> guard(sourcesMutex);
  announceDirectoryOverride = directory;
}

void HostSetSysfsRoot(const std::string& root) {
  std::lock_guard<std::mutex> guard(sourcesMutex);
  deviceRoot = root;
}

HostDeviceTable CollectHostDevices() {
  HostDeviceTable table;
  std::vector<HostDevice>& devices = table.found;
  std::string directory;
  std::string root;
  {
    std::lock_guard<std::mutex> guard(sourcesMutex);
    table.fixture = fixtureDevices;
    directory = announceDirectoryOverride;
    root = deviceRoot;
  }
  table.system = ListSerialDevices(root);
  if (directory.empty()) directory = DefaultAnnounceDirectory();
  std::vector<AnnouncedPort> announced;
  for (const BoardAnnouncement& board : ReadAnnouncements(directory)) {
    devices.push_back(DeviceOf(board));
    announced.push_back({board.portName, board.source});
  }
  announcedPorts = std::move(announced);
  return table;
}

bool HostPortStillAnnounced(const std::string& port) {
  bool named = false;
  for (const AnnouncedPort& announced : announcedPorts) {
    if (announced.port != port) continue;
    named = true;
    if (AnnouncementStillNames(announced.source, port)) return true;
  }
  return !named;
}

void HostSetBeforePortOpen(std::function<void(const std::string&)> hook) {
  std::lock_guard<std::mutex> guard(sourcesMutex);
  beforePortOpen = std::move(hook);
}

void HostBeforePortOpen(const std::string& port) {
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard<std::mutex> guard(sourcesMutex);
    hook = beforePortOpen;
  }
  if (hook) hook(port);
}
