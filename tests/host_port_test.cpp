// The host layer's ports on their own: which names open, exclusivity, time-outs, and handles
// that are not open ports.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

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
               {L"\\\\.\\ttyNOSUCH", ERROR_FILE_NOT_FOUND}};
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
    EXPECT_FALSE(SetCommMask(h, 0));
    EXPECT_FALSE(CloseHandle(h));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  }
  EXPECT_TRUE(ClearCommError(reused, &n, &status));
  CloseHandle(reused);
}

}  // namespace
