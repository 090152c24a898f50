// SPDX-License-Identifier: MIT
// USB serial terminals read from small fake sysfs trees.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "link/discovery.h"
#include "platform/host/serial_devices.h"
#include "support/fake_sysfs.h"
#include "support/test_support.h"

namespace {

using testsupport::FakeSysfs;

struct Seen {
  std::wstring port, ids, location;
};

std::vector<Seen> Read(const FakeSysfs& sysfs) {
  std::vector<Seen> seen;
  for (const HostDevice& d : ListSerialDevices(sysfs.Root())) {
    std::wstring ids(reinterpret_cast<const wchar_t*>(d.hardwareIds->data()),
                     d.hardwareIds->size() / sizeof(wchar_t));
    for (wchar_t& c : ids) c = c == L'\0' ? L'|' : c;
    seen.push_back({*d.portName, ids, reinterpret_cast<const wchar_t*>(d.location->data())});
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

// Only a terminal of one of a device's interfaces is a USB serial port: one that hangs on the
// device itself is some other function of it, whatever its name and ids.
TEST(SysfsDevices, ATerminalOnTheDeviceItselfIsNoBoard) {
  FakeSysfs sysfs;
  sysfs.DeviceTerminal(sysfs.UsbDevice(1, "7", "0483", "5740", "0200"), "ttyACM0");
  sysfs.AcmTerminal(sysfs.UsbDevice(1, "8", "0483", "5740", "0200"), "ttyACM1");
  const auto seen = Read(sysfs);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].port, L"ttyACM1");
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
