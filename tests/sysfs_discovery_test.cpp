// USB serial terminals read from small fake sysfs trees.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "link/discovery.h"
#include "platform/host/serial_devices.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;

class FakeSysfs {
 public:
  FakeSysfs() {
    char pattern[] = "/tmp/tolvar-sysfs-XXXXXX";
    root_ = mkdtemp(pattern);
    fs::create_directories(root_ + "/class/tty");
  }
  ~FakeSysfs() { testsupport::RemoveDirectoryTree(root_); }
  const std::string& Root() const { return root_; }

  // A USB device at bus-chain (chain "7" or "1.7") with one interface; returns the interface.
  std::string UsbDevice(unsigned bus, const std::string& chain, const char* vid, const char* pid,
                        const char* rev) {
    const std::string device = root_ + "/devices/pci0000:00/usb" + std::to_string(bus) + "/" +
                               std::to_string(bus) + "-" + chain;
    fs::create_directories(device);
    Write(device + "/idVendor", vid);
    Write(device + "/idProduct", pid);
    Write(device + "/bcdDevice", rev);
    Write(device + "/busnum", std::to_string(bus));
    Write(device + "/devpath", chain);
    const std::string interface = device + "/" + std::to_string(bus) + "-" + chain + ":1.0";
    fs::create_directories(interface);
    Write(interface + "/bInterfaceNumber", "00");
    return interface;
  }
  // A CDC ACM terminal: its device is the interface itself.
  void AcmTerminal(const std::string& interface, const std::string& name) {
    Terminal(interface, interface + "/tty/" + name, name);
  }
  // A usb-serial terminal: its device is the serial port below the interface.
  void UsbSerialTerminal(const std::string& interface, const std::string& name) {
    const std::string port = interface + "/" + name;
    fs::create_directories(port);
    Terminal(port, port + "/tty/" + name, name);
  }
  // A terminal whose device is not on USB at all.
  void PlatformTerminal(const std::string& name) {
    const std::string device = root_ + "/devices/platform/serial8250";
    fs::create_directories(device);
    Terminal(device, device + "/tty/" + name, name);
  }
  void DanglingTerminal(const std::string& name) {
    const std::string dir = root_ + "/devices/virtual/tty/" + name;
    fs::create_directories(dir);
    fs::create_symlink(root_ + "/devices/gone", dir + "/device");
    fs::create_symlink(dir, root_ + "/class/tty/" + name);
  }

 private:
  void Terminal(const std::string& device, const std::string& dir, const std::string& name) {
    fs::create_directories(dir);
    fs::create_symlink(device, dir + "/device");
    fs::create_symlink(dir, root_ + "/class/tty/" + name);
  }
  static void Write(const std::string& path, const std::string& text) { std::ofstream(path) << text << "\n"; }
  std::string root_;
};

struct Seen {
  std::wstring port, ids, location;
};

std::vector<Seen> Read(const FakeSysfs& sysfs) {
  std::vector<Seen> seen;
  for (const HostDevice& d : ListSerialDevices(sysfs.Root())) {
    std::wstring ids(reinterpret_cast<const wchar_t*>(d.hardwareIds->data()),
                     d.hardwareIds->size() / sizeof(wchar_t));
    for (wchar_t& c : ids) c = c == L'\0' ? L'|' : c;
    seen.push_back({*d.portName, ids,
                    reinterpret_cast<const wchar_t*>(d.location->data())});
  }
  return seen;
}

TEST(SysfsDevices, BoardsOnRootPortsSevenAndEight) {
  FakeSysfs sysfs;
  sysfs.AcmTerminal(sysfs.UsbDevice(1, "7", "0483", "5740", "0200"), "ttyACM0");
  sysfs.AcmTerminal(sysfs.UsbDevice(1, "8", "0483", "5740", "0200"), "ttyACM1");
  const auto seen = Read(sysfs);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].port, L"ttyACM0");
  EXPECT_EQ(seen[0].ids, L"USB\\VID_0483&PID_5740&REV_0200|USB\\VID_0483&PID_5740||");
  EXPECT_EQ(seen[0].location, L"Port_#0007.Hub_#0001");
  EXPECT_EQ(seen[1].port, L"ttyACM1");
  EXPECT_EQ(seen[1].location, L"Port_#0008.Hub_#0001");
}

TEST(SysfsDevices, DeviceBehindAFurtherHubTakesItsHubsPort) {
  FakeSysfs sysfs;
  sysfs.AcmTerminal(sysfs.UsbDevice(2, "1.7", "0483", "5740", "0100"), "ttyACM3");
  sysfs.AcmTerminal(sysfs.UsbDevice(1, "3.2.8", "0483", "5740", "0100"), "ttyACM4");
  const auto seen = Read(sysfs);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].location, L"Port_#0007.Hub_#0001");
  EXPECT_EQ(seen[1].location, L"Port_#0008.Hub_#0002");
}

TEST(SysfsDevices, OtherVendorsUsbSerialAndNonUsbPorts) {
  FakeSysfs sysfs;
  sysfs.UsbSerialTerminal(sysfs.UsbDevice(1, "7", "0403", "6001", "0600"), "ttyUSB0");
  sysfs.PlatformTerminal("ttyS0");
  sysfs.PlatformTerminal("ttyACM9");  // the right name, but on no USB device
  sysfs.DanglingTerminal("ttyACM8");
  const auto seen = Read(sysfs);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].port, L"ttyUSB0");
  EXPECT_EQ(seen[0].ids, L"USB\\VID_0403&PID_6001&REV_0600|USB\\VID_0403&PID_6001||");
  EXPECT_EQ(seen[0].location, L"Port_#0007.Hub_#0001");
}

TEST(SysfsDevices, MalformedAttributesSkipTheDevice) {
  FakeSysfs sysfs;
  sysfs.AcmTerminal(sysfs.UsbDevice(1, "7", "zz83", "5740", "0200"), "ttyACM0");
  sysfs.AcmTerminal(sysfs.UsbDevice(1, "x.8", "0483", "5740", "0200"), "ttyACM1");
  EXPECT_TRUE(Read(sysfs).empty());
  EXPECT_TRUE(ListSerialDevices("/nonexistent").empty());
}

TEST(SysfsDevices, TheSearchFindsEachUnitsBoard) {
  testsupport::AnnounceDirectory();
  FakeSysfs sysfs;
  sysfs.AcmTerminal(sysfs.UsbDevice(1, "8", "0483", "5740", "0200"), "ttyACM1");
  sysfs.AcmTerminal(sysfs.UsbDevice(1, "6", "0483", "5740", "0200"), "ttyACM2");
  sysfs.UsbSerialTerminal(sysfs.UsbDevice(1, "7", "0403", "6001", "0600"), "ttyUSB0");
  sysfs.AcmTerminal(sysfs.UsbDevice(1, "9.7", "0483", "5740", "0200"), "ttyACM0");
  HostSetSysfsRoot(sysfs.Root());
  wchar_t path[DevicePathCapacity];
  ASSERT_TRUE(FindBoardPort(2, path));
  EXPECT_STREQ(path, L"\\\\.\\ttyACM1");
  EXPECT_FALSE(FindBoardPort(1, path));  // port 7: another vendor's; 9.7: hub 9
  HostSetSysfsRoot(testsupport::AnnounceDirectory() + "/no-sysfs");
}

}  // namespace
