// SPDX-License-Identifier: MIT
// The port search over the host's device table: devices given as a fixture, and boards
// announced by the simulator.
#include "link/discovery.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "announcement_writer.h"
#include "board_announcements.h"
#include "link/port_open.h"
#include "support/test_support.h"

namespace {

const std::wstring BoardId = L"USB\\VID_0483&PID_5740";
const std::wstring Unit1 = L"Port_#0007.Hub_#0001";
const std::wstring Unit2 = L"Port_#0008.Hub_#0001";

std::wstring Widen(const std::string& text) { return std::wstring(text.begin(), text.end()); }

HostDevice Device(std::wstring port, std::vector<std::wstring> ids, std::wstring location) {
  HostDevice device;
  device.portName = std::move(port);
  device.hardwareIds = HostMultiStringProperty(ids);
  device.location = HostStringProperty(location);
  return device;
}

HostDevice Board(std::wstring port, const std::wstring& location) {
  return Device(std::move(port), {BoardId + L"&REV_0200", BoardId}, location);
}

// The path found for unit, or "" when none; checks that the search left nothing open.
std::wstring Find(int32_t unit) {
  const unsigned long blocks = HostOpenObjects(HostObject::HeapBlock);
  wchar_t path[DevicePathCapacity + 4];
  std::wmemset(path, L'#', DevicePathCapacity + 4);
  const bool found = FindBoardPort(unit, path);
  EXPECT_EQ(HostOpenObjects(HostObject::RegistryKey), 0u);
  EXPECT_EQ(HostOpenObjects(HostObject::DeviceInfoSet), 0u);
  EXPECT_EQ(HostOpenObjects(HostObject::HeapBlock), blocks);
  for (int i = DevicePathCapacity; i < DevicePathCapacity + 4; ++i) EXPECT_EQ(path[i], L'#');
  return found ? std::wstring(path) : std::wstring();
}

class DiscoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::AnnounceDirectory();  // this process's own, empty
    HostResetCalls();
  }
  void TearDown() override {
    HostSetFixtureDevices({});
    HostResetCalls();
  }
};

TEST_F(DiscoveryTest, NoDevicePresent) {
  HostSetFixtureDevices({});
  EXPECT_EQ(Find(1), L"");
  EXPECT_EQ(Find(2), L"");
}

TEST_F(DiscoveryTest, OtherVendorOrProductAtTheUnitsPortIsSkipped) {
  HostSetFixtureDevices({Device(L"COM3", {L"USB\\VID_0483&PID_5741"}, Unit1),
                         Device(L"COM4", {L"USB\\VID_1234&PID_5740"}, Unit1),
                         Device(L"COM5", {L"FTDIBUS\\VID_0403+PID_6001"}, Unit1)});
  EXPECT_EQ(Find(1), L"");
}

TEST_F(DiscoveryTest, LocationDecidesTheUnitAnywhereInTheText) {
  for (const std::wstring& location :
       {Unit2, L"abc" + Unit2, Unit2 + L" (hub 2)", L"x" + Unit2 + L"y"}) {
    HostSetFixtureDevices({Board(L"COM7", location)});
    EXPECT_EQ(Find(2), L"\\\\.\\COM7");
    EXPECT_EQ(Find(1), L"");
  }
}

TEST_F(DiscoveryTest, TwoBoardsGiveTwoPaths) {
  HostSetFixtureDevices({Board(L"COM8", Unit2), Board(L"COM7", Unit1)});
  EXPECT_EQ(Find(1), L"\\\\.\\COM7");
  EXPECT_EQ(Find(2), L"\\\\.\\COM8");
  EXPECT_EQ(Find(0), L"");
  EXPECT_EQ(Find(3), L"");
}

TEST_F(DiscoveryTest, FirstMatchWins) {
  HostSetFixtureDevices({Board(L"COM10", Unit1), Board(L"COM11", Unit1)});
  EXPECT_EQ(Find(1), L"\\\\.\\COM10");
}

TEST_F(DiscoveryTest, HardwareIdIsCaseSensitiveAndOnlyInTheFirstString) {
  struct {
    std::vector<std::wstring> ids;
    bool found;
  } cases[] = {
      {{BoardId}, true},
      {{L"USB\\VID_0483&PID_5740&REV_0200&MI_00"}, true},
      {{L"usb\\vid_0483&pid_5740"}, false},
      {{L"USB\\Class_02", BoardId}, false},
      {{}, false},
  };
  for (const auto& c : cases) {
    HostSetFixtureDevices({Device(L"COM7", c.ids, Unit1)});
    EXPECT_EQ(Find(1), c.found ? L"\\\\.\\COM7" : L"");
  }
}

TEST_F(DiscoveryTest, DevicesWithoutUsablePropertiesAreSkippedAndTheWalkGoesOn) {
  HostDevice noPortName = Board(L"", Unit1);
  noPortName.portName.reset();
  HostDevice noIds = Board(L"COM2", Unit1);
  noIds.hardwareIds.reset();
  HostDevice noLocation = Board(L"COM3", Unit1);
  noLocation.location.reset();
  HostDevice emptyIds = Board(L"COM4", Unit1);
  emptyIds.hardwareIds = std::vector<unsigned char>{};  // the size query succeeds
  HostDevice emptyLocation = Board(L"COM5", Unit1);
  emptyLocation.location = std::vector<unsigned char>{};
  HostDevice oddBytes = Board(L"COM6", Unit1);
  oddBytes.hardwareIds = std::vector<unsigned char>(3, 'U');  // not even one whole character
  for (const HostDevice& skipped :
       {noPortName, noIds, noLocation, emptyIds, emptyLocation, oddBytes}) {
    HostSetFixtureDevices({skipped, Board(L"COM9", Unit1)});
    EXPECT_EQ(Find(1), L"\\\\.\\COM9");
  }
}

TEST_F(DiscoveryTest, PortNamesOfOneToElevenCharactersFitTwelveAreSkipped) {
  for (const std::wstring& name : {std::wstring(L"C"), std::wstring(L"COM12345678")}) {
    HostSetFixtureDevices({Board(name, Unit1)});
    EXPECT_EQ(Find(1), L"\\\\.\\" + name);
  }
  HostSetFixtureDevices({Board(L"COM123456789", Unit1), Board(L"COM9", Unit1)});
  EXPECT_EQ(Find(1), L"\\\\.\\COM9");
  HostSetFixtureDevices({Board(std::wstring(200, L'N'), Unit1)});
  EXPECT_EQ(Find(1), L"");
}

// "PortName" as the registry stores it: a wide string, with or without its terminator.
std::vector<unsigned char> StoredName(const std::wstring& name, bool terminated) {
  std::vector<unsigned char> bytes((name.size() + (terminated ? 1 : 0)) * sizeof(wchar_t));
  std::memcpy(bytes.data(), name.c_str(), bytes.size());
  return bytes;
}

HostDevice BoardStoredAs(std::vector<unsigned char> stored) {
  HostDevice board = Board(L"", Unit1);
  board.portName.reset();
  board.portNameBytes = std::move(stored);
  return board;
}

TEST_F(DiscoveryTest, PortNameCountsOnlyWithItsTerminatorAmongTheBytesReturned) {
  // Another vendor's port with the longest name that fits comes first, so what it left in
  // the path would complete a board's name that lacks its terminator.
  const HostDevice other = Device(L"COM12345678", {L"USB\\VID_1234&PID_0001"}, Unit1);
  std::vector<unsigned char> halfTerminator = StoredName(L"COM7", false);
  halfTerminator.push_back(0);  // a zero byte, but not a whole zero character
  struct {
    const char* name;
    std::vector<unsigned char> stored;
    std::wstring found;
  } cases[] = {
      {"without terminator", StoredName(L"COM7", false), L""},
      {"twelve characters, no terminator", StoredName(L"COM123456789", false), L""},
      {"part of a terminator", halfTerminator, L""},
      {"nothing at all", {}, L""},
      {"empty name", StoredName(L"", true), L""},
      {"binary with terminator", StoredName(L"COM7", true), L"\\\\.\\COM7"},
      {"terminator then more bytes", StoredName(std::wstring(L"COM7\0xy", 7), false),
       L"\\\\.\\COM7"},
  };
  for (const auto& c : cases) {
    HostSetFixtureDevices({other, BoardStoredAs(c.stored)});
    EXPECT_EQ(Find(1), c.found) << c.name;
    // A later board with a sound name is still found: the bad one is skipped, not fatal.
    HostSetFixtureDevices({other, BoardStoredAs(c.stored), Board(L"COM9", Unit1)});
    EXPECT_EQ(Find(1), c.found.empty() ? L"\\\\.\\COM9" : c.found) << c.name;
  }
}

TEST_F(DiscoveryTest, BoardWhoseNameLacksItsTerminatorIsNotOpened) {
  HostSetFixtureDevices({Device(L"COM12345678", {L"USB\\VID_1234&PID_0001"}, Unit1),
                         BoardStoredAs(StoredName(L"COM7", false))});
  EXPECT_EQ(OpenRudo(1), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(HostCallCount(HostCall::CreateFileW), 0u);  // no port of any name was opened
}

TEST_F(DiscoveryTest, EveryFailingCallSkipsOrEndsCleanly) {
  HostSetFixtureDevices({Device(L"COM3", {L"USB\\VID_1234&PID_0001"}, Unit1), Board(L"COM4", Unit2),
                         Board(L"COM5", Unit1)});
  const HostCall calls[] = {HostCall::SetupDiGetClassDevsW,
                            HostCall::SetupDiEnumDeviceInfo,
                            HostCall::SetupDiOpenDevRegKey,
                            HostCall::RegQueryValueExW,
                            HostCall::SetupDiGetDeviceRegistryPropertyW,
                            HostCall::HeapAlloc};
  ASSERT_EQ(Find(1), L"\\\\.\\COM5");
  for (HostCall call : calls) {
    HostResetCalls();
    ASSERT_EQ(Find(1), L"\\\\.\\COM5");
    const unsigned long uses = HostCallCount(call);
    ASSERT_GT(uses, 0u) << HostCallName(call);
    for (unsigned long nth = 1; nth <= uses; ++nth) {
      HostResetCalls();
      HostFailCallAt(call, nth);
      const std::wstring found = Find(1);  // checks keys, sets and heap blocks balance
      EXPECT_TRUE(found == L"" || found == L"\\\\.\\COM5") << HostCallName(call) << " " << nth;
      EXPECT_EQ(HostCallCount(HostCall::SetupDiDestroyDeviceInfoList),
                HostCallCount(HostCall::SetupDiGetClassDevsW) -
                    (call == HostCall::SetupDiGetClassDevsW ? 1 : 0));
      EXPECT_EQ(HostCallCount(HostCall::RegCloseKey),
                HostCallCount(HostCall::SetupDiOpenDevRegKey) -
                    (call == HostCall::SetupDiOpenDevRegKey ? 1 : 0));
    }
  }
}

// Announcements, in a directory of the test's own.
class AnnouncementTest : public DiscoveryTest {
 protected:
  void SetUp() override {
    DiscoveryTest::SetUp();
    char pattern[] = "/tmp/tolvar-announce-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    directory_ = pattern;
    HostSetAnnounceDirectory(directory_);
  }
  void TearDown() override {
    for (const auto& held : locks_) close(held.second);
    HostSetAnnounceDirectory(testsupport::AnnounceDirectory());
    testsupport::RemoveDirectoryTree(directory_);
    DiscoveryTest::TearDown();
  }
  // A file as a live simulator leaves it (locked by this test until TearDown), or as a killed
  // one leaves it.
  enum Writer { Live, Killed };
  void Clear() {
    for (const auto& held : locks_) close(held.second);
    locks_.clear();
    testsupport::RemoveDirectoryTree(directory_);
    ASSERT_EQ(mkdir(directory_.c_str(), 0700), 0);
  }
  void WriteFile(const std::string& name, const std::string& text, mode_t mode = 0600,
                 Writer writer = Live) {
    const std::string path = directory_ + "/" + name;
    const auto held = locks_.find(name);
    if (held != locks_.end()) {
      close(held->second);
      locks_.erase(held);
    }
    std::ofstream(path) << text;
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
    if (writer == Killed) return;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
    locks_[name] = fd;
  }
  std::string Announcement(const std::string& port, const std::string& location) {
    return "port=" + port + "\nhardware_id=USB\\VID_0483&PID_5740\nlocation=" + location + "\n";
  }
  std::string directory_;
  std::map<std::string, int> locks_;
};

TEST_F(AnnouncementTest, AnnouncedBoardIsFoundUntilItIsWithdrawn) {
  boardsim::PtyBoard board(1);
  std::string error;
  ASSERT_TRUE(board.Start(error)) << error;
  ASSERT_TRUE(board.Announce(directory_, "unit1", error)) << error;
  EXPECT_EQ(Find(1), L"\\\\.\\" + Widen(board.PortName()));
  EXPECT_EQ(Find(2), L"");
  board.Unplug();
  EXPECT_EQ(Find(1), L"");
  ASSERT_TRUE(board.Plug(error)) << error;
  EXPECT_EQ(Find(1), L"\\\\.\\" + Widen(board.PortName()));
}

TEST_F(AnnouncementTest, UntrustedAnnouncementsAreIgnored) {
  boardsim::PtyBoard board(1);
  std::string error;
  ASSERT_TRUE(board.Start(error)) << error;
  const std::string good = Announcement(board.PortName(), "Port_#0007.Hub_#0001");
  WriteFile("a.board", good);
  ASSERT_EQ(Find(1).empty(), false);

  // The directory open to others.
  for (mode_t mode : {0770, 0707, 0777}) {
    ASSERT_EQ(chmod(directory_.c_str(), mode), 0);
    EXPECT_EQ(Find(1), L"") << std::oct << mode;
  }
  ASSERT_EQ(chmod(directory_.c_str(), 0700), 0);
  // The file open to others.
  WriteFile("a.board", good, 0622);
  EXPECT_EQ(Find(1), L"");
  // A link in place of a file.
  unlink((directory_ + "/a.board").c_str());
  WriteFile(".hidden", good);
  ASSERT_EQ(symlink((directory_ + "/.hidden").c_str(), (directory_ + "/a.board").c_str()), 0);
  EXPECT_EQ(Find(1), L"");
  unlink((directory_ + "/a.board").c_str());
  // Ports that are not a pseudo-terminal's number, or leave /dev.
  for (const char* port : {"../etc/passwd", "/etc/passwd", "pts/../../etc/passwd", "null", "pts",
                           "pts//0", "./tty", "ttyS0", "shm/board", "pts/5x", "pts/", "pts/-1"}) {
    WriteFile("a.board", Announcement(port, "Port_#0007.Hub_#0001"));
    EXPECT_EQ(Find(1), L"") << port;
  }
  // Files that are not announcements.
  WriteFile("a.txt", good);
  WriteFile("b.board", "garbage without equals\n" + good);
  WriteFile("c.board", std::string(5000, '#') + "\n" + good);
  EXPECT_EQ(Find(1), L"");
}

// A simulator that was killed leaves its file unlocked: its terminal may be anyone's by now.
TEST_F(AnnouncementTest, AnnouncementOfAKilledSimulatorNeverCounts) {
  boardsim::PtyBoard unrelated(1);  // a terminal of this user that no simulator announces
  boardsim::PtyBoard live(1);
  std::string error;
  ASSERT_TRUE(unrelated.Start(error)) << error;
  ASSERT_TRUE(live.Start(error)) << error;
  const std::string unit1 = "Port_#0007.Hub_#0001";
  WriteFile("a-killed.board", Announcement(unrelated.PortName(), unit1), 0600, Killed);
  EXPECT_EQ(Find(1), L"");
  // Sorting first, it still does not win over a live one.
  ASSERT_TRUE(live.Announce(directory_, "b-live", error)) << error;
  EXPECT_EQ(Find(1), L"\\\\.\\" + Widen(live.PortName()));
  live.Unannounce();
  EXPECT_EQ(Find(1), L"");
  EXPECT_TRUE(unrelated.ReceivedLines().empty());
}

// The simulator's start clears what killed simulators left, and only that.
TEST_F(AnnouncementTest, StaleAnnouncementsAreRemovedLiveOnesKept) {
  const std::string text = Announcement("pts/0", "Port_#0007.Hub_#0001");
  WriteFile("live.board", text);
  WriteFile("killed-1.board", text, 0600, Killed);
  WriteFile("killed-2.board", text, 0600, Killed);
  WriteFile(".in-the-making.tmp", text, 0600, Killed);
  WriteFile("notes.txt", text, 0600, Killed);
  EXPECT_EQ(boardsim::RemoveStaleAnnouncements(directory_), 2);
  std::vector<std::string> left;
  for (const char* name :
       {"live.board", "killed-1.board", "killed-2.board", ".in-the-making.tmp", "notes.txt"}) {
    if (access((directory_ + "/" + name).c_str(), F_OK) == 0) left.push_back(name);
  }
  EXPECT_EQ(left, (std::vector<std::string>{"live.board", ".in-the-making.tmp", "notes.txt"}));
}

// However many files the directory holds, a search probes only the first names in name order
// and reads only the first live boards among them. Only live boards count toward their cap: a
// file left by a killed simulator, or one that is no board, only uses up the names probed.
TEST_F(AnnouncementTest, ASearchReadsAtMostTheCapOfLiveAnnouncements) {
  boardsim::PtyBoard board(1);
  std::string error;
  ASSERT_TRUE(board.Start(error)) << error;
  const std::string ownUnit = Announcement(board.PortName(), "Port_#0007.Hub_#0001");
  const std::string otherUnit = Announcement("pts/0", "Port_#0008.Hub_#0001");
  const std::string notLive = Announcement("pts/0", "Port_#0007.Hub_#0001");  // found if it counted
  const std::size_t probed = MaxAnnouncementsProbed;
  const std::size_t live = MaxAnnouncementsRead;
  static_assert(MaxAnnouncementsProbed > MaxAnnouncementsRead + 2, "room for every case");
  struct Case {
    const char* what;
    std::size_t stale, unusable, otherLive;
    bool found;
  } cases[] = {
      {"fewer other live boards than the cap", 0, 0, live - 1, true},
      {"as many other live boards as the cap", 0, 0, live, false},
      {"stale files up to the bound on names probed", probed - 1, 0, 0, true},
      {"stale and unusable files with other live boards", probed - live - 1, 1, live - 1, true},
      {"as many stale files as the bound on names probed", probed, 0, 0, false},
  };
  for (const Case& c : cases) {
    Clear();
    std::size_t n = 100;  // names that sort before z.board, the board looked for
    for (std::size_t i = 0; i < c.stale; ++i) {
      WriteFile("a" + std::to_string(n++) + ".board", notLive, 0600, Killed);
    }
    for (std::size_t i = 0; i < c.unusable; ++i) {
      WriteFile("a" + std::to_string(n++) + ".board", "garbage\n" + notLive);
    }
    for (std::size_t i = 0; i < c.otherLive; ++i) {
      WriteFile("a" + std::to_string(n++) + ".board", otherUnit);
    }
    WriteFile("z.board", ownUnit);
    EXPECT_EQ(Find(1), c.found ? L"\\\\.\\" + Widen(board.PortName()) : L"") << c.what;
    if (c.otherLive > 0) {
      EXPECT_EQ(Find(2), L"\\\\.\\pts/0") << c.what;
    }
  }
}

// A directory unchanged for a while is not listed again at every search; any change to it is
// still seen at the next one.
TEST_F(AnnouncementTest, AKeptListingStillSeesEveryChange) {
  boardsim::PtyBoard board(1);
  std::string error;
  ASSERT_TRUE(board.Start(error)) << error;
  const std::string unit1 = "Port_#0007.Hub_#0001";
  const std::wstring own = L"\\\\.\\" + Widen(board.PortName());
  const auto unchangedForAMinute = [this] {
    timespec past[2] = {{time(nullptr) - 60, 0}, {time(nullptr) - 60, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, directory_.c_str(), past, 0), 0);
  };
  WriteFile("b.board", Announcement(board.PortName(), unit1));
  unchangedForAMinute();
  EXPECT_EQ(Find(1), own);
  EXPECT_EQ(Find(1), own);
  WriteFile("a.board", Announcement("pts/0", unit1));  // sorts first, so it is found first
  EXPECT_EQ(Find(1), L"\\\\.\\pts/0");
  unchangedForAMinute();
  EXPECT_EQ(Find(1), L"\\\\.\\pts/0");
  ASSERT_EQ(unlink((directory_ + "/a.board").c_str()), 0);
  EXPECT_EQ(Find(1), own);
  // A stale file is passed over while the directory is unchanged; a live one published under
  // its name, as the simulator publishes (locked, then renamed into place), is seen at once.
  WriteFile("a.board", Announcement("pts/0", unit1), 0600, Killed);
  unchangedForAMinute();
  EXPECT_EQ(Find(1), own);
  EXPECT_EQ(Find(1), own);
  WriteFile(".a.tmp", Announcement("pts/0", unit1));
  ASSERT_EQ(rename((directory_ + "/.a.tmp").c_str(), (directory_ + "/a.board").c_str()), 0);
  EXPECT_EQ(Find(1), L"\\\\.\\pts/0");
}

// Where an entry comes in the directory's own listing order, or -1 when it is not there.
long ListingPosition(const std::string& directory, const std::string& name) {
  DIR* listing = opendir(directory.c_str());
  if (listing == nullptr) return -1;
  long position = -1;
  long at = 0;
  for (const dirent* entry = readdir(listing); entry != nullptr; entry = readdir(listing), ++at) {
    if (name == entry->d_name) position = at;
  }
  closedir(listing);
  return position;
}

// A unit's board is found whatever else the directory holds: files of killed simulators or
// live boards of other locations sorting before it, or more entries than one search lists.
TEST_F(AnnouncementTest, AUnitsBoardIsFoundWhateverElseTheDirectoryHolds) {
  boardsim::PtyBoard board(1);
  std::string error;
  ASSERT_TRUE(board.Start(error)) << error;
  const std::wstring own = L"\\\\.\\" + Widen(board.PortName());
  // Found in place of the board, were they taken.
  const std::string staleUnit1 = Announcement("pts/99999", "Port_#0007.Hub_#0001");
  const std::string otherLocation = Announcement("pts/99999", "Port_#0009.Hub_#0004");
  struct Case {
    const char* what;
    std::size_t stale, otherLive;
    bool manyEntries;  // entries enough that the board's own lies beyond what one search lists
  } cases[] = {
      {"more stale files sorting before it than a search probes", MaxAnnouncementsProbed + 8, 0,
       false},
      {"more live boards of other locations than a search reads", 0, MaxAnnouncementsRead + 8,
       false},
      {"more entries than a search lists", 0, 0, true},
  };
  for (const Case& c : cases) {
    Clear();
    board.Unannounce();
    for (std::size_t i = 0; i < c.stale; ++i) {
      WriteFile("a" + std::to_string(100 + i) + ".board", staleUnit1, 0600, Killed);
    }
    for (std::size_t i = 0; i < c.otherLive; ++i) {
      WriteFile("a" + std::to_string(100 + i) + ".board", otherLocation);
    }
    ASSERT_TRUE(board.Announce(directory_, "unit1-sim", error)) << error;
    std::string boardFile;
    for (const char* name : {"unit1.board", "unit1-sim.board"}) {
      if (access((directory_ + "/" + name).c_str(), F_OK) == 0) boardFile = name;
    }
    ASSERT_FALSE(boardFile.empty());
    // Files that are no announcement, added until the directory lists the board's own past the
    // entries one search looks at (bounded: the listing order is the file system's).
    std::size_t junk = 0;
    while (c.manyEntries && junk < 20000 &&
           ListingPosition(directory_, boardFile) <
               static_cast<long>(MaxDirectoryEntriesSeen) + 16) {
      for (std::size_t i = 0; i < 1000; ++i) {
        const std::string path = directory_ + "/junk" + std::to_string(junk++) + ".txt";
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0) << path;
        close(fd);
      }
    }
    EXPECT_EQ(Find(1), own) << c.what;
    EXPECT_EQ(Find(1), own) << c.what << ", again";
  }
}

// Each unit's well-known name is held by one live simulator at a time, taken over from a killed
// one; a second simulator of the unit is listed under its own name and found once the first goes.
TEST_F(AnnouncementTest, AUnitsNameIsHeldByOneLiveSimulatorAndTakenOverFromAKilledOne) {
  boardsim::PtyBoard first(1);
  boardsim::PtyBoard second(1);
  std::string error;
  ASSERT_TRUE(first.Start(error)) << error;
  ASSERT_TRUE(second.Start(error)) << error;
  const auto portIn = [this](const std::string& name) {
    std::ifstream file(directory_ + "/" + name);
    BoardAnnouncement board;
    const std::string text((std::istreambuf_iterator<char>(file)),
                           std::istreambuf_iterator<char>());
    return ParseAnnouncement(text, board) ? board.portName : std::string();
  };
  WriteFile("unit1.board", Announcement("pts/0", "Port_#0007.Hub_#0001"), 0600, Killed);
  ASSERT_TRUE(first.Announce(directory_, "first", error)) << error;
  EXPECT_EQ(portIn("unit1.board"), first.PortName());
  EXPECT_NE(access((directory_ + "/first.board").c_str(), F_OK), 0);
  ASSERT_TRUE(second.Announce(directory_, "unit1", error)) << error;  // named as the unit
  EXPECT_EQ(portIn("unit1.board"), first.PortName());
  EXPECT_EQ(portIn("unit1-" + std::to_string(getpid()) + ".board"), second.PortName());
  EXPECT_EQ(Find(1), L"\\\\.\\" + Widen(first.PortName()));
  first.Unannounce();
  EXPECT_NE(access((directory_ + "/unit1.board").c_str(), F_OK), 0);
  EXPECT_EQ(Find(1), L"\\\\.\\" + Widen(second.PortName()));
}

// A pseudo-terminal of this process's own with the settings a user's shell leaves: line editing
// and echo on.
struct OtherTerminal {
  int master = -1;
  int slave = -1;
  termios settings{};
  ~OtherTerminal() {
    if (slave >= 0) close(slave);
    if (master >= 0) close(master);
  }
};

// Opens pseudo-terminals until one gets the number port had (the kernel hands out the lowest
// free one), keeping that one only; false when another program took the number first.
bool TakeTerminalNumber(const std::string& port, OtherTerminal& taken) {
  std::vector<int> others;
  for (int i = 0; i < 64 && taken.master < 0; ++i) {
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char name[64] = {};
    if (master < 0) break;
    if (grantpt(master) != 0 || unlockpt(master) != 0 ||
        ptsname_r(master, name, sizeof name) != 0 || "/dev/" + port != name) {
      others.push_back(master);
      continue;
    }
    taken.master = master;
    taken.slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  }
  for (int fd : others) close(fd);
  if (taken.slave < 0 || tcgetattr(taken.slave, &taken.settings) != 0) return false;
  fcntl(taken.master, F_SETFL, fcntl(taken.master, F_GETFL) | O_NONBLOCK);
  return true;
}

// The board goes away between the search and the open, and another program of the user gets its
// terminal's number: OpenRudo opens that terminal by name, but leaves it as it was and writes
// nothing to it.
TEST_F(AnnouncementTest, ATerminalPassedOnBetweenTheSearchAndTheOpenIsLeftAlone) {
  bool takenOver = false;
  for (int attempt = 0; attempt < 20 && !takenOver; ++attempt) {
    boardsim::PtyBoard board(1);
    std::string error;
    ASSERT_TRUE(board.Start(error)) << error;
    ASSERT_TRUE(board.Announce(directory_, "unit1-sim", error)) << error;
    const std::string port = board.PortName();
    OtherTerminal other;
    bool hookRan = false;
    HostSetBeforePortOpen([&](const std::string& name) {
      if (hookRan || name != port) return;
      hookRan = true;
      board.Unplug();
      takenOver = TakeTerminalNumber(port, other);
    });
    HANDLE handle = OpenRudo(1);
    const DWORD openError = GetLastError();
    HostSetBeforePortOpen({});
    if (handle != INVALID_HANDLE_VALUE) CloseRudo(handle);
    ASSERT_TRUE(hookRan);
    if (!takenOver) continue;  // someone else on this machine got the number first: again
    EXPECT_EQ(handle, INVALID_HANDLE_VALUE);
    EXPECT_EQ(openError, static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    termios now{};
    ASSERT_EQ(tcgetattr(other.slave, &now), 0);
    EXPECT_NE(now.c_lflag & ICANON, 0u);
    EXPECT_NE(now.c_lflag & ECHO, 0u);
    EXPECT_EQ(now.c_lflag, other.settings.c_lflag);
    EXPECT_EQ(now.c_iflag, other.settings.c_iflag);
    EXPECT_EQ(now.c_oflag, other.settings.c_oflag);
    EXPECT_EQ(now.c_cflag, other.settings.c_cflag);
    char written[64];
    EXPECT_EQ(read(other.master, written, sizeof written), -1) << "bytes reached the terminal";
    EXPECT_EQ(errno, EAGAIN);
  }
  EXPECT_TRUE(takenOver) << "the terminal's number was never free to take";
}

// A board stopped without being withdrawn first is withdrawn as it stops, before its terminal
// goes.
TEST_F(AnnouncementTest, AStoppedBoardIsNoLongerAnnounced) {
  boardsim::PtyBoard board(1);
  std::string error;
  ASSERT_TRUE(board.Start(error)) << error;
  ASSERT_TRUE(board.Announce(directory_, "unit1-sim", error)) << error;
  ASSERT_EQ(Find(1), L"\\\\.\\" + Widen(board.PortName()));
  board.Stop();
  EXPECT_EQ(Find(1), L"");
}

// The same moment with the board still there: its own terminal opens as ever.
TEST_F(AnnouncementTest, ABoardStillAnnouncedAtTheOpenIsOpened) {
  boardsim::PtyBoard board(1);
  std::string error;
  ASSERT_TRUE(board.Start(error)) << error;
  ASSERT_TRUE(board.Announce(directory_, "unit1-sim", error)) << error;
  HostSetBeforePortOpen([](const std::string&) {});
  HANDLE handle = OpenRudo(1);
  HostSetBeforePortOpen({});
  ASSERT_NE(handle, INVALID_HANDLE_VALUE) << GetLastError();
  uint16_t inputs = 1;
  EXPECT_EQ(GetDin(handle, &inputs), ResultOk);
  CloseRudo(handle);
}

// A listing is kept only once the directory's last change is older than any clock step: coarse
// clocks give changes within one step the same time, so a listing kept sooner would hide a
// change made just after it.
TEST(AnnouncementListing, IsKeptOnlyOnceTheDirectorysLastChangeHasSettled) {
  struct stat directory {};
  directory.st_dev = 1;
  directory.st_ino = 2;
  directory.st_mtim = {1000000, 500};
  directory.st_ctim = directory.st_mtim;
  const time_t settled = ListingCache::SettledSeconds;
  struct {
    time_t after;  // seconds since the directory's last change
    bool kept;
  } cases[] = {{0, false}, {1, false}, {settled, false}, {settled + 1, true}, {600, true}};
  for (const auto& c : cases) {
    ListingCache cache;
    cache.Keep(directory, {"a.board"}, {directory.st_mtim.tv_sec + c.after, 0});
    std::vector<std::string> names;
    EXPECT_EQ(cache.Find(directory, names), c.kept) << c.after << " s after the change";
    EXPECT_EQ(names, c.kept ? std::vector<std::string>{"a.board"} : std::vector<std::string>{});
  }
}

TEST_F(AnnouncementTest, DirectoryOfAnotherOwnerIsRefusedBySimulatorAndLibrary) {
  std::string error;
  EXPECT_TRUE(boardsim::EnsureAnnounceDirectory(directory_, error)) << error;
  ASSERT_EQ(chmod(directory_.c_str(), 0777), 0);
  EXPECT_FALSE(boardsim::EnsureAnnounceDirectory(directory_, error));
  EXPECT_FALSE(IsTrustedDirectory(directory_));
}

TEST(AnnouncementFormat, RoundTripsAndRefusesBadLines) {
  BoardAnnouncement board{"pts/5",
                          {"USB\\VID_0483&PID_5740&REV_0200", "USB\\VID_0483&PID_5740"},
                          "Port_#0007.Hub_#0001",
                          {}};
  BoardAnnouncement read;
  ASSERT_TRUE(ParseAnnouncement(boardsim::FormatAnnouncement(board), read));
  EXPECT_EQ(read.portName, board.portName);
  EXPECT_EQ(read.hardwareIds, board.hardwareIds);
  EXPECT_EQ(read.location, board.location);
  EXPECT_TRUE(ParseAnnouncement("# comment\r\nport=pts/0\r\nfuture=1\r\n", read));
  EXPECT_FALSE(ParseAnnouncement("location=x\n", read));    // no port
  EXPECT_FALSE(ParseAnnouncement("port=ttyACM0\n", read));  // not a pseudo-terminal
  EXPECT_FALSE(ParseAnnouncement("port=pts/1\nlocation=\x01\n", read));
  EXPECT_FALSE(ParseAnnouncement("port=pts/1\nno equals sign\n", read));
}

}  // namespace
