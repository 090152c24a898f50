// SPDX-License-Identifier: MIT
// The host layer's ports on their own: which names open, exclusivity, time-outs, and handles
// that are not open ports.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

std::wstring PathOf(const boardsim::PtyBoard& board) {
  const std::string name = board.PortName();
  return L"\\\\.\\" + std::wstring(name.begin(), name.end());
}

HANDLE Open(const std::wstring& path, DWORD share = 0) {
  return CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, share, nullptr, OPEN_EXISTING, 0,
                     nullptr);
}

// A simulated board's terminal to open.
class HostPortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(board_.Start(error)) << error;
  }
  boardsim::PtyBoard board_{1};
};

TEST(HostPort, OnlyPlainTerminalNamesBelowDevOpen) {
  struct {
    const wchar_t* path;
    DWORD error;
  } cases[] = {{L"\\\\.\\..\\etc\\passwd", ERROR_INVALID_NAME},
               {L"\\\\.\\../etc/passwd", ERROR_INVALID_NAME},
               {L"\\\\.\\/etc/passwd", ERROR_INVALID_NAME},
               {L"\\\\.\\pts/../null", ERROR_INVALID_NAME},
               {L"C:\\boot.ini", ERROR_INVALID_NAME},
               {L"\\\\.\\", ERROR_INVALID_NAME},
               {L"\\\\.\\COM\u00e9", ERROR_INVALID_NAME},
               {L"\\\\.\\null", ERROR_FILE_NOT_FOUND},  // exists, but is no terminal
               {L"\\\\.\\ttyNOSUCH", ERROR_FILE_NOT_FOUND},
               {L"\\\\.\\pts/999999", ERROR_FILE_NOT_FOUND},
               // Terminals that stand for another one: never a board.
               {L"\\\\.\\tty", ERROR_FILE_NOT_FOUND},
               {L"\\\\.\\ptmx", ERROR_FILE_NOT_FOUND},
               // Below /dev only a pseudo-terminal's number or a single name.
               {L"\\\\.\\pts/ptmx", ERROR_INVALID_NAME},
               {L"\\\\.\\shm/board", ERROR_INVALID_NAME},
               {L"\\\\.\\pts/1x", ERROR_INVALID_NAME}};
  for (const auto& c : cases) {
    EXPECT_EQ(Open(c.path), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), c.error);
  }
  EXPECT_EQ(HostOpenObjects(HostObject::Port), 0u);
}

TEST_F(HostPortTest, ShareModeZeroIsExclusive) {
  HANDLE first = Open(PathOf(board_));
  ASSERT_NE(first, INVALID_HANDLE_VALUE);
  EXPECT_EQ(Open(PathOf(board_)), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(errno, EACCES);
  EXPECT_TRUE(CloseHandle(first));
  HANDLE again = Open(PathOf(board_));
  EXPECT_NE(again, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(CloseHandle(again));
  EXPECT_EQ(HostOpenObjects(HostObject::Port), 0u);
}

bool ExclusiveFlag(const std::string& devicePath, int& flag) {
  const int fd = open(devicePath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  const bool read = ioctl(fd, TIOCGEXCL, &flag) == 0;
  close(fd);
  return read;
}

// The terminal's exclusive flag would outlive a holder killed while the simulator keeps its
// side open: a pseudo-terminal never gets it.
TEST_F(HostPortTest, APseudoTerminalGetsNoExclusiveFlag) {
  HANDLE held = Open(PathOf(board_));
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  int flag = -1;
  ASSERT_TRUE(ExclusiveFlag(board_.DevicePath(), flag)) << std::strerror(errno);
  EXPECT_EQ(flag, 0);
  EXPECT_TRUE(CloseHandle(held));
}

// A real serial port keeps programs that take no lock out while it is held, and only then.
// It needs a real port nobody else uses, so it runs only when one is named, for example
// TOLVAR_TEST_SERIAL_PORT=ttyS0, as a user who may open it.
TEST(HostPortRealSerial, TheExclusiveFlagIsSetWhileHeldOnly) {
  const char* name = std::getenv("TOLVAR_TEST_SERIAL_PORT");
  if (name == nullptr || name[0] == '\0') GTEST_SKIP() << "TOLVAR_TEST_SERIAL_PORT names no port";
  const std::string devicePath = std::string("/dev/") + name;
  const std::wstring path = L"\\\\.\\" + std::wstring(name, name + std::strlen(name));
  HANDLE shared = Open(path, 3);  // shared for reading and writing
  ASSERT_NE(shared, INVALID_HANDLE_VALUE) << GetLastError();
  int flag = -1;
  ASSERT_TRUE(ExclusiveFlag(devicePath, flag));
  EXPECT_EQ(flag, 0) << "an open that shares the port sets no flag";
  EXPECT_TRUE(CloseHandle(shared));
  HANDLE held = Open(path);
  ASSERT_NE(held, INVALID_HANDLE_VALUE) << GetLastError();
  if (geteuid() == 0) {
    ASSERT_TRUE(ExclusiveFlag(devicePath, flag));  // the flag does not stop root
    EXPECT_EQ(flag, 1);
  } else {
    EXPECT_FALSE(ExclusiveFlag(devicePath, flag));
    EXPECT_EQ(errno, EBUSY);
  }
  // Another descriptor stays open, so only the library's own clearing takes the flag away.
  const int other = open(devicePath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  EXPECT_TRUE(CloseHandle(held));
  ASSERT_TRUE(ExclusiveFlag(devicePath, flag));
  EXPECT_EQ(flag, 0);
  if (other >= 0) close(other);
}

// A link to the board's terminal made where others can write, under a name the host accepts.
class LinkBelowDev {
 public:
  LinkBelowDev(const std::string& path, const std::string& target) : path_(path) {
    made_ = symlink(target.c_str(), path.c_str()) == 0;
  }
  ~LinkBelowDev() {
    if (made_) unlink(path_.c_str());
  }
  bool Made() const { return made_; }

 private:
  std::string path_;
  bool made_ = false;
};

TEST_F(HostPortTest, LinksToTheTerminalAreNotFollowed) {
  const std::string suffix = "tolvar-link-" + std::to_string(getpid());
  // /dev/shm is open to every user; a link straight in /dev needs root to make.
  for (const std::string& name : {"shm/" + suffix, suffix}) {
    LinkBelowDev link("/dev/" + name, board_.DevicePath());
    if (!link.Made()) continue;
    EXPECT_EQ(Open(L"\\\\.\\" + std::wstring(name.begin(), name.end())), INVALID_HANDLE_VALUE)
        << name;
  }
  EXPECT_EQ(HostOpenObjects(HostObject::Port), 0u);
}

TEST_F(HostPortTest, AnotherUsersTerminalIsNotTouched) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can give the terminal to another user";
  termios before{};
  ASSERT_TRUE(board_.HostSettings(before));
  ASSERT_EQ(chown(board_.DevicePath().c_str(), 65534, static_cast<gid_t>(-1)), 0);
  EXPECT_EQ(Open(PathOf(board_)), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  termios after{};
  ASSERT_TRUE(board_.HostSettings(after));
  EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0);
  ASSERT_EQ(chown(board_.DevicePath().c_str(), 0, static_cast<gid_t>(-1)), 0);
  HANDLE own = Open(PathOf(board_));
  EXPECT_NE(own, INVALID_HANDLE_VALUE);
  CloseHandle(own);
}

TEST_F(HostPortTest, ReadTimeOutsBoundTheWait) {
  HANDLE port = Open(PathOf(board_));
  ASSERT_NE(port, INVALID_HANDLE_VALUE);
  char bytes[8];
  DWORD got = 99;
  COMMTIMEOUTS immediate = {MAXDWORD, 0, 0, 0, 0};
  ASSERT_TRUE(SetCommTimeouts(port, &immediate));
  EXPECT_TRUE(ReadFile(port, bytes, sizeof bytes, &got, nullptr));
  EXPECT_EQ(got, 0u);
  COMMTIMEOUTS bounded = {0, 0, 50, 0, 0};
  ASSERT_TRUE(SetCommTimeouts(port, &bounded));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(ReadFile(port, bytes, sizeof bytes, &got, nullptr));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
  EXPECT_EQ(got, 0u);
  ASSERT_TRUE(board_.Send("ABC"));
  COMMTIMEOUTS none = {0, 0, 0, 0, 0};
  ASSERT_TRUE(SetCommTimeouts(port, &none));
  EXPECT_TRUE(ReadFile(port, bytes, 3, &got, nullptr));  // waits for all three
  EXPECT_EQ(got, 3u);
  EXPECT_EQ(std::string(bytes, 3), "ABC");
  CloseHandle(port);
}

// A peer that stopped taking data: the write time-outs bound the whole write, as Windows
// reckons them (multiplier per byte plus constant), and it fails with the count written.
TEST_F(HostPortTest, WriteTimeOutsBoundTheWrite) {
  HANDLE port = Open(PathOf(board_));
  ASSERT_NE(port, INVALID_HANDLE_VALUE);
  boardsim::BoardBehaviour hold;
  hold.holdHostWrites = true;
  board_.SetBehaviour(hold);
  ASSERT_TRUE(board_.WaitHostWritesHeld(true, 30000));
  const char line[] = "AT+X\r";
  const DWORD length = sizeof line - 1;
  struct {
    COMMTIMEOUTS timeouts;
    int atLeastMs;
  } cases[] = {{{0, 0, 0, 0, 50}, 50},
               {{0, 0, 0, 20, 0}, 20 * static_cast<int>(length)},
               {{0, 0, 0, 10, 30}, 10 * static_cast<int>(length) + 30}};
  for (auto& c : cases) {
    ASSERT_TRUE(SetCommTimeouts(port, &c.timeouts));
    DWORD written = 99;
    errno = 0;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(WriteFile(port, line, length, &written, nullptr)) << c.atLeastMs;
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(GetLastError(), ERROR_SEM_TIMEOUT);
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_EQ(written, 0u);
    EXPECT_GE(took, std::chrono::milliseconds(c.atLeastMs));
    EXPECT_LT(took, std::chrono::seconds(5));  // hang guard: far below the stall bound
  }
  board_.SetBehaviour(boardsim::BoardBehaviour{});
  ASSERT_TRUE(board_.WaitHostWritesHeld(false, 30000));
  DWORD written = 0;
  EXPECT_TRUE(WriteFile(port, line, length, &written, nullptr));
  EXPECT_EQ(written, length);
  EXPECT_TRUE(board_.WaitForReceived(1, 30000));
  EXPECT_EQ(board_.ReceivedLines(), std::vector<std::string>{"AT+X"});
  CloseHandle(port);
}

TEST_F(HostPortTest, TimeOutsReadBackAsSet) {
  HANDLE port = Open(PathOf(board_));
  ASSERT_NE(port, INVALID_HANDLE_VALUE);
  COMMTIMEOUTS set = {1, 2, 3, 4, 5};
  ASSERT_TRUE(SetCommTimeouts(port, &set));
  COMMTIMEOUTS got{};
  ASSERT_TRUE(GetCommTimeouts(port, &got));
  EXPECT_EQ(std::memcmp(&set, &got, sizeof set), 0);
  EXPECT_FALSE(GetCommTimeouts(port, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  CloseHandle(port);
}

TEST_F(HostPortTest, HandlesThatAreNoOpenPortFailCleanly) {
  HANDLE closed = Open(PathOf(board_));
  ASSERT_NE(closed, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(CloseHandle(closed));
  HANDLE reused = Open(PathOf(board_));  // same slot, new generation
  ASSERT_NE(reused, INVALID_HANDLE_VALUE);
  char byte = 0;
  DWORD n = 0;
  COMSTAT status{};
  DCB dcb{};
  COMMTIMEOUTS timeouts{};
  for (HANDLE h : {closed, reinterpret_cast<HANDLE>(0x12340), reinterpret_cast<HANDLE>(0x5),
                   static_cast<HANDLE>(nullptr)}) {
    EXPECT_FALSE(ReadFile(h, &byte, 1, &n, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(WriteFile(h, &byte, 1, &n, nullptr));
    EXPECT_FALSE(ClearCommError(h, &n, &status));
    EXPECT_FALSE(SetCommState(h, &dcb));
    EXPECT_FALSE(SetCommTimeouts(h, &timeouts));
    EXPECT_FALSE(GetCommTimeouts(h, &timeouts));
    EXPECT_FALSE(SetCommMask(h, 0));
    EXPECT_FALSE(CloseHandle(h));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  }
  EXPECT_TRUE(ClearCommError(reused, &n, &status));
  CloseHandle(reused);
}

// Whether a process other than this one holds devicePath open, as far as /proc lets this user
// see: a port in use (a getty, a modem manager, a program on a board) is left alone.
bool HeldByAnotherProcess(const struct stat& device) {
  DIR* processes = opendir("/proc");
  if (processes == nullptr) return false;
  const std::string self = std::to_string(getpid());
  bool held = false;
  while (const dirent* process = readdir(processes)) {
    const std::string pid = process->d_name;
    if (held || pid == self || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string fds = "/proc/" + pid + "/fd";
    DIR* open = opendir(fds.c_str());
    if (open == nullptr) continue;  // gone, or not this user's to look at
    while (const dirent* fd = readdir(open)) {
      struct stat target {};
      if (fd->d_name[0] != '.' && stat((fds + "/" + fd->d_name).c_str(), &target) == 0 &&
          S_ISCHR(target.st_mode) && target.st_rdev == device.st_rdev) {
        held = true;
        break;
      }
    }
    closedir(open);
  }
  closedir(processes);
  return held;
}

// A serial port of this machine to try the exclusive flag on: the one TOLVAR_TEST_SERIAL_PORT
// names, or the first /dev/ttyS*, ttyAMA*, ttyUSB* or ttyACM* that this user can open (a
// ttyS without a UART behind it cannot), whose flag is clear, that nobody locks and no other
// process holds open. Empty, with the reason for each one passed over, when there is none.
std::string UsableSerialPort(std::string& passedOver) {
  std::vector<std::string> names;
  const char* named = std::getenv("TOLVAR_TEST_SERIAL_PORT");
  if (named != nullptr && named[0] != '\0') {
    names.push_back(named);
  } else if (DIR* dev = opendir("/dev")) {
    while (const dirent* entry = readdir(dev)) {
      const std::string name = entry->d_name;
      for (const char* prefix : {"ttyS", "ttyAMA", "ttyUSB", "ttyACM"}) {
        const std::size_t length = std::strlen(prefix);
        if (name.size() > length && name.compare(0, length, prefix) == 0 &&
            name.find_first_not_of("0123456789", length) == std::string::npos) {
          names.push_back(name);
        }
      }
    }
    closedir(dev);
  }
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const std::string path = "/dev/" + name;
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      passedOver += " " + name + " (" + std::strerror(errno) + ")";
      continue;
    }
    struct stat device {};
    int flag = -1;
    const char* why = nullptr;
    if (fstat(fd, &device) != 0 || !S_ISCHR(device.st_mode) || !isatty(fd)) {
      why = "no terminal";
    } else if (ioctl(fd, TIOCGEXCL, &flag) != 0 || flag != 0) {
      why = "held exclusively";
    } else if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      why = "locked";
    } else if (HeldByAnotherProcess(device)) {
      why = "open in another process";
    }
    close(fd);
    if (why == nullptr) return name;
    passedOver += " " + name + " (" + why + ")";
  }
  return "";
}

// Test runs on one machine (another build's, a sanitizer run) take the machine's serial ports
// in turn: held while the object lives, false from Taken when the wait is over first.
class SerialPortTurn {
 public:
  SerialPortTurn() {
    fd_ = open("/tmp/tolvar-serial-tests.lock", O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (fd_ >= 0 && flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        close(fd_);
        fd_ = -1;
        break;
      }
      usleep(10000);
    }
  }
  ~SerialPortTurn() {
    if (fd_ >= 0) close(fd_);
  }
  SerialPortTurn(const SerialPortTurn&) = delete;
  SerialPortTurn& operator=(const SerialPortTurn&) = delete;
  bool Taken() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// The exclusive flag on whatever real serial port this machine has, without being told which:
// set while the port is held exclusively, cleared by the library itself at close.
TEST(HostPortRealSerial, AnyUsablePortGetsTheExclusiveFlagWhileHeldOnly) {
  const SerialPortTurn turn;
  ASSERT_TRUE(turn.Taken()) << "/tmp/tolvar-serial-tests.lock stayed locked for 60 s";
  std::string passedOver;
  const std::string name = UsableSerialPort(passedOver);
  if (name.empty()) GTEST_SKIP() << "no usable serial port here;" << passedOver;
  RecordProperty("port", name);
  const std::string devicePath = "/dev/" + name;
  const std::wstring path = L"\\\\.\\" + std::wstring(name.begin(), name.end());
  HANDLE shared = Open(path, 3);
  ASSERT_NE(shared, INVALID_HANDLE_VALUE) << name << ": " << GetLastError();
  int flag = -1;
  ASSERT_TRUE(ExclusiveFlag(devicePath, flag)) << std::strerror(errno);
  EXPECT_EQ(flag, 0) << name << ": an open that shares the port sets no flag";
  EXPECT_TRUE(CloseHandle(shared));
  // Another descriptor, opened first so that it is let in, keeps the port's last close from
  // coming: then only the library's own clearing can take the flag away.
  const int other = open(devicePath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(other, 0) << std::strerror(errno);
  // However the test ends, the port is not left closed to other users: its tty may outlive
  // this test's descriptors (a serial console keeps it), and the flag with it.
  struct ClearedAtEnd {
    int fd;
    ~ClearedAtEnd() {
      ioctl(fd, TIOCNXCL);
      close(fd);
    }
  } clearedAtEnd{other};
  HANDLE held = Open(path);
  ASSERT_NE(held, INVALID_HANDLE_VALUE) << name << ": " << GetLastError();
  // A second exclusive open is refused by the lock, root's as well.
  EXPECT_EQ(Open(path), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  if (geteuid() == 0) {
    ASSERT_TRUE(ExclusiveFlag(devicePath, flag)) << std::strerror(errno);  // root passes it
    EXPECT_EQ(flag, 1) << name;
  } else {
    EXPECT_FALSE(ExclusiveFlag(devicePath, flag));
    EXPECT_EQ(errno, EBUSY);
  }
  EXPECT_TRUE(CloseHandle(held));
  ASSERT_EQ(ioctl(other, TIOCGEXCL, &flag), 0) << std::strerror(errno);
  EXPECT_EQ(flag, 0) << name << ": the flag outlived the handle";
  EXPECT_EQ(HostOpenObjects(HostObject::Port), 0u);
}

}  // namespace
