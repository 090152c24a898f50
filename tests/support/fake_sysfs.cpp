// SPDX-License-Identifier: MIT
#include "support/fake_sysfs.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace testsupport {

namespace fs = std::filesystem;

namespace {
void WriteAttribute(const std::string& path, const std::string& text) {
  std::ofstream(path) << text << "\n";
}
}  // namespace

FakeSysfs::FakeSysfs() {
  char pattern[] = "/tmp/tolvar-sysfs-XXXXXX";
  if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
  root_ = pattern;
  fs::create_directories(root_ + "/class/tty");
}

FakeSysfs::~FakeSysfs() {
  std::error_code ignored;
  fs::remove_all(root_, ignored);
}

std::string FakeSysfs::UsbDevice(unsigned bus, const std::string& chain, const char* vid,
                                 const char* pid, const char* rev) {
  const std::string device = root_ + "/devices/pci0000:00/usb" + std::to_string(bus) + "/" +
                             std::to_string(bus) + "-" + chain;
  fs::create_directories(device);
  WriteAttribute(device + "/idVendor", vid);
  WriteAttribute(device + "/idProduct", pid);
  WriteAttribute(device + "/bcdDevice", rev);
  WriteAttribute(device + "/busnum", std::to_string(bus));
  WriteAttribute(device + "/devpath", chain);
  const std::string interface = device + "/" + std::to_string(bus) + "-" + chain + ":1.0";
  fs::create_directories(interface);
  WriteAttribute(interface + "/bInterfaceNumber", "00");
  return interface;
}

void FakeSysfs::AcmTerminal(const std::string& interface, const std::string& name) {
  Terminal(interface, interface + "/tty/" + name, name);
}

void FakeSysfs::UsbSerialTerminal(const std::string& interface, const std::string& name) {
  const std::string port = interface + "/" + name;
  fs::create_directories(port);
  Terminal(port, port + "/tty/" + name, name);
}

void FakeSysfs::DeviceTerminal(const std::string& interface, const std::string& name) {
  const std::string device = fs::path(interface).parent_path().string();
  Terminal(device, device + "/tty/" + name, name);
}

void FakeSysfs::PlatformTerminal(const std::string& name) {
  const std::string device = root_ + "/devices/platform/serial8250";
  fs::create_directories(device);
  Terminal(device, device + "/tty/" + name, name);
}

void FakeSysfs::VirtualTerminal(const std::string& name) {
  const std::string dir = root_ + "/devices/virtual/tty/" + name;
  fs::create_directories(dir);
  fs::create_symlink(dir, root_ + "/class/tty/" + name);
}

void FakeSysfs::DanglingTerminal(const std::string& name) {
  const std::string dir = root_ + "/devices/virtual/tty/" + name;
  fs::create_directories(dir);
  fs::create_symlink(root_ + "/devices/gone", dir + "/device");
  fs::create_symlink(dir, root_ + "/class/tty/" + name);
}

void FakeSysfs::RemoveTerminal(const std::string& name) {
  const fs::path link = root_ + "/class/tty/" + name;
  std::error_code absent;
  const fs::path terminal = fs::read_symlink(link, absent);
  if (absent) return;
  fs::remove(link);
  fs::remove_all(terminal);
}

void FakeSysfs::Settle() {
  ++settled_;
  const timespec past = {time(nullptr) - 60 - settled_, 0};
  const timespec times[2] = {past, past};
  if (utimensat(AT_FDCWD, (root_ + "/class/tty").c_str(), times, 0) != 0) {
    throw std::runtime_error("utimensat failed");
  }
}

void FakeSysfs::Terminal(const std::string& device, const std::string& dir,
                         const std::string& name) {
  fs::create_directories(dir);
  fs::create_symlink(device, dir + "/device");
  fs::create_symlink(dir, root_ + "/class/tty/" + name);
}

}  // namespace testsupport
