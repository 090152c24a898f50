// SPDX-License-Identifier: MIT
// USB serial terminals read from small fake sysfs trees, and what a search keeps of them for
// the next one.
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "link/discovery.h"
#include "link/port_open.h"
#include "platform/host/serial_device_cache.h"
#include "platform/host/serial_devices.h"
#include "support/fake_sysfs.h"
#include "support/test_support.h"

namespace {

using testsupport::FakeSysfs;
using testsupport::WaitUntil;

struct Seen {
  std::wstring port, ids, location;
};

std::vector<Seen> Read(const FakeSysfs& sysfs) {
  std::vector<Seen> seen;
  const auto devices = ListSerialDevices(sysfs.Root());
  for (const HostDevice& d : *devices) {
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
  EXPECT_TRUE(ListSerialDevices("/nonexistent")->empty());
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

// This machine's own sysfs, where the listing's inode numbers are the change test: once its
// terminals' directory has settled, a search is answered from what the one before it learnt.
TEST(SysfsDevices, TheMachinesOwnTerminalsAreReadOnceWhileUnchanged) {
  struct statfs system {};
  if (statfs("/sys/class/tty", &system) != 0 || system.f_type != SYSFS_MAGIC) {
    GTEST_SKIP() << "no sysfs at /sys here";
  }
  // Two searches in a row hand out the very same devices (the directory may have changed or
  // not yet settled at first).
  EXPECT_TRUE(WaitUntil([] { return ListSerialDevices("") == ListSerialDevices(""); }, 10000));
}

// The decision alone: what was kept is handed out again only for the same root, the same
// directory status and the same terminals listed, each by name and inode number; and it is
// kept only once the directory's last change has settled.
TEST(SerialDeviceCache, KeptOnlyWhileTheDirectoryAndItsListingAreUnchanged) {
  struct stat directory {};
  directory.st_dev = 1;
  directory.st_ino = 2;
  directory.st_mtim = {1000000, 500};
  directory.st_ctim = directory.st_mtim;
  const timespec settled = {directory.st_mtim.tv_sec + DirectorySettledSeconds + 1, 0};
  const TerminalListing listed = {{"ttyACM1", 7001}, {"ttyACM0", 7000}, {"ttyUSB0", 7002}};
  const auto devices = std::make_shared<const std::vector<HostDevice>>(1);
  struct Case {
    const char* what;
    std::string root;
    struct stat directory;
    TerminalListing listed;
    timespec keptAt;
    bool found;
  };
  struct stat touched = directory;
  touched.st_mtim.tv_nsec += 1;
  struct stat changed = directory;
  changed.st_ctim.tv_sec += 1;
  struct stat replaced = directory;
  replaced.st_ino += 1;
  TerminalListing renumbered = listed;  // unplugged and plugged again under its name
  renumbered[1].inode = 7003;
  TerminalListing renamed = listed;
  renamed[2].name = "ttyUSB1";
  TerminalListing added = listed;
  added.push_back({"ttyACM2", 7004});
  const TerminalListing removed(listed.begin(), listed.end() - 1);
  const TerminalListing reordered = {listed[1], listed[0], listed[2]};
  const Case cases[] = {
      {"unchanged", "", directory, listed, settled, true},
      {"another root", "/elsewhere", directory, listed, settled, false},
      {"modified", "", touched, listed, settled, false},
      {"status changed", "", changed, listed, settled, false},
      {"another directory", "", replaced, listed, settled, false},
      {"a terminal renumbered", "", directory, renumbered, settled, false},
      {"a terminal renamed", "", directory, renamed, settled, false},
      {"a terminal added", "", directory, added, settled, false},
      {"a terminal removed", "", directory, removed, settled, false},
      {"listed in another order", "", directory, reordered, settled, false},
      {"kept right after the change", "", directory, listed, {directory.st_mtim.tv_sec, 0}, false},
      {"kept within the settling time",
       "",
       directory,
       listed,
       {directory.st_mtim.tv_sec + DirectorySettledSeconds, 900000000},
       false},
  };
  for (const Case& c : cases) {
    SerialDeviceCache cache;
    EXPECT_EQ(cache.Find("", directory, listed), nullptr) << c.what << ": nothing kept yet";
    cache.Keep("", directory, listed, devices, c.keptAt);
    EXPECT_EQ(cache.Find(c.root, c.directory, c.listed) == devices, c.found) << c.what;
  }
  // A reading that may not be kept forgets what was kept before it.
  SerialDeviceCache cache;
  cache.Keep("", directory, listed, devices, settled);
  cache.Keep("", changed, listed, devices, {changed.st_mtim.tv_sec, 0});
  EXPECT_EQ(cache.Find("", directory, listed), nullptr);
  EXPECT_EQ(cache.Find("", changed, listed), nullptr);
}

// Searches over a fake tree whose terminals' directory has settled, as sysfs's has between
// plugs: the terminals are read once and then kept, until the directory changes.
class SysfsSearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::AnnounceDirectory();  // no announced boards
    HostSetSysfsRoot(sysfs_.Root());
  }
  void TearDown() override {
    HostSetBeforePortOpen({});
    HostSetSysfsRoot(testsupport::AnnounceDirectory() + "/no-sysfs");
    HostResetCalls();
  }
  static std::wstring Find(int32_t unit) {
    wchar_t path[DevicePathCapacity];
    return FindBoardPort(unit, path) ? std::wstring(path) : std::wstring();
  }
  // A board's terminal at a unit's hub port (7: unit 1, 8: unit 2); returns its USB device.
  std::string PlugBoard(const char* port, const std::string& name) {
    const std::string interface = sysfs_.UsbDevice(1, port, "0483", "5740", "0200");
    sysfs_.AcmTerminal(interface, name);
    return std::filesystem::path(interface).parent_path().string();
  }
  // Terminals that are no unit's: other vendors', other hub ports, no USB at all.
  void PlugOthers() {
    sysfs_.UsbSerialTerminal(sysfs_.UsbDevice(1, "6", "0403", "6001", "0600"), "ttyUSB0");
    sysfs_.AcmTerminal(sysfs_.UsbDevice(1, "9.8", "0483", "5740", "0200"), "ttyACM0");
    sysfs_.PlatformTerminal("ttyS0");
    sysfs_.VirtualTerminal("tty1");
  }
  FakeSysfs sysfs_;
};

TEST_F(SysfsSearchTest, WhatWasLearntIsNotReadAgainWhileTheTerminalsAreUnchanged) {
  PlugOthers();
  const std::string board = PlugBoard("8", "ttyACM1");
  sysfs_.Settle();
  EXPECT_EQ(Find(2), L"\\\\.\\ttyACM1");
  // Taken from under the terminals' directory without a change to it: a search that read the
  // board's attributes again would no longer find it.
  ASSERT_EQ(unlink((board + "/idVendor").c_str()), 0);
  for (int search = 0; search < 3; ++search) EXPECT_EQ(Find(2), L"\\\\.\\ttyACM1") << search;
  // Any change to the directory, a plug elsewhere say, and every terminal is read again.
  sysfs_.AcmTerminal(sysfs_.UsbDevice(2, "3", "0483", "5740", "0200"), "ttyACM5");
  EXPECT_EQ(Find(2), L"");
  sysfs_.Settle();
  EXPECT_EQ(Find(2), L"");
}

// A terminal that could not be read for a reason that may pass is read again at the next
// search, though nothing in the directory changed: an attribute that cannot be read as it
// stands, then can.
TEST_F(SysfsSearchTest, ATerminalThatCouldNotBeReadIsReadAgain) {
  PlugOthers();
  const std::string board = PlugBoard("7", "ttyACM2");
  const std::string vendor = board + "/idVendor";
  ASSERT_EQ(unlink(vendor.c_str()), 0);
  ASSERT_EQ(mkdir(vendor.c_str(), 0755), 0);  // read() fails with EISDIR
  sysfs_.Settle();
  EXPECT_EQ(Find(1), L"");
  ASSERT_EQ(rmdir(vendor.c_str()), 0);
  { std::ofstream(vendor) << "0483\n"; }
  EXPECT_EQ(Find(1), L"\\\\.\\ttyACM2");
}

// Plugged in, unplugged, plugged in at the other unit's port under the same name: each is seen
// at the very next search, whether the directory has settled since or not.
TEST_F(SysfsSearchTest, APlugOrUnplugIsSeenAtTheNextSearch) {
  PlugOthers();
  struct Step {
    const char* what;
    std::function<void()> change;
    std::wstring unit1, unit2;
  };
  const std::wstring acm3 = L"\\\\.\\ttyACM3";
  const Step steps[] = {
      {"nothing yet", [] {}, L"", L""},
      {"plugged at port 7", [this] { PlugBoard("7", "ttyACM3"); }, acm3, L""},
      {"unplugged", [this] { sysfs_.RemoveTerminal("ttyACM3"); }, L"", L""},
      {"plugged at port 8", [this] { PlugBoard("8", "ttyACM3"); }, L"", acm3},
      {"unplugged again", [this] { sysfs_.RemoveTerminal("ttyACM3"); }, L"", L""},
  };
  for (const bool settleAfterChange : {false, true}) {
    for (const Step& step : steps) {
      sysfs_.Settle();
      Find(1);  // kept from here on, until the change
      step.change();
      if (settleAfterChange) sysfs_.Settle();
      EXPECT_EQ(Find(1), step.unit1) << step.what << (settleAfterChange ? ", settled" : "");
      EXPECT_EQ(Find(2), step.unit2) << step.what << (settleAfterChange ? ", settled" : "");
    }
  }
}

// OpenRudo's own attempts: a board plugged in while it retries is tried at the next one. The
// terminal is no device under /dev, so its open fails and the attempts run out.
TEST_F(SysfsSearchTest, ABoardPluggedInWhileOpenRudoRetriesIsTriedAtTheNextAttempt) {
  PlugOthers();
  const std::string name = "ttyACM247";
  ASSERT_NE(access(("/dev/" + name).c_str(), F_OK), 0) << "no test for a machine with " << name;
  bool seen = false;
  // Should the whole call pass before the plug (a loaded machine), it is tried again.
  for (int round = 0; round < 10 && !seen; ++round) {
    sysfs_.RemoveTerminal(name);
    sysfs_.Settle();
    std::atomic<unsigned long> searchesAtOpen{0};
    HostResetCalls();
    HostSetBeforePortOpen([&](const std::string& port) {
      unsigned long none = 0;
      if (port == name) {
        searchesAtOpen.compare_exchange_strong(none, HostCallCount(HostCall::SetupDiGetClassDevsW));
      }
    });
    auto open = std::async(std::launch::async, [] { return OpenRudo(1); });
    ASSERT_TRUE(WaitUntil([] { return HostCallCount(HostCall::SetupDiGetClassDevsW) >= 3; }));
    PlugBoard("7", name);
    const unsigned long searchesAtPlug = HostCallCount(HostCall::SetupDiGetClassDevsW);
    EXPECT_EQ(open.get(), INVALID_HANDLE_VALUE);
    HostSetBeforePortOpen({});
    if (searchesAtPlug >= static_cast<unsigned long>(OpenAttempts)) continue;
    seen = true;
    EXPECT_GT(searchesAtOpen.load(), 0u);
    EXPECT_LE(searchesAtOpen.load(), searchesAtPlug + 1);
  }
  EXPECT_TRUE(seen) << "every call ended before the plug";
}

// Searches on several threads at once while a board comes and goes: each finds the board or
// nothing, never anything else, and all find it once it stays.
TEST_F(SysfsSearchTest, SearchesOnManyThreadsWhileABoardComesAndGoes) {
  PlugOthers();
  sysfs_.Settle();
  const std::wstring acm4 = L"\\\\.\\ttyACM4";
  std::atomic<bool> done{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> searchers;
  for (int t = 0; t < 4; ++t) {
    searchers.emplace_back([&] {
      while (!done) {
        const std::wstring found = Find(1);
        if (!found.empty() && found != acm4) ++wrong;
      }
    });
  }
  for (int change = 0; change < 20; ++change) {
    if (change % 2 == 0) {
      PlugBoard("7", "ttyACM4");
    } else {
      sysfs_.RemoveTerminal("ttyACM4");
    }
    if (change % 4 < 2) sysfs_.Settle();
    std::this_thread::yield();
  }
  PlugBoard("7", "ttyACM4");
  sysfs_.Settle();
  done = true;
  for (std::thread& t : searchers) t.join();
  EXPECT_EQ(wrong.load(), 0);
  std::vector<std::future<std::wstring>> finds;
  for (int t = 0; t < 4; ++t)
    finds.push_back(std::async(std::launch::async, [] { return Find(1); }));
  for (auto& f : finds) EXPECT_EQ(f.get(), acm4);
}

}  // namespace
