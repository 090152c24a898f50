// SPDX-License-Identifier: MIT
#include "serial_device_cache.h"

#include <utility>

#include "../../board/directory_stamp.h"

SharedDevices SerialDeviceCache::Find(const std::string& root, const struct stat& directory,
                                      const TerminalListing& listed) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (devices_ == nullptr || root != root_ || !SameDirectoryStatus(directory, directory_) ||
      listed != listed_) {
    return nullptr;
  }
  return devices_;
}

void SerialDeviceCache::Keep(const std::string& root, const struct stat& directory,
                             TerminalListing listed, SharedDevices devices,
                             const struct timespec& now) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (!DirectoryChangeSettled(directory, now)) {
    devices_ = nullptr;
    return;
  }
  devices_ = std::move(devices);
  root_ = root;
  directory_ = directory;
  listed_ = std::move(listed);
}
