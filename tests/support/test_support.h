// SPDX-License-Identifier: MIT
// Shared pieces of the tests: bounded waits, a private announcement directory per test
// process, simulated boards announced there, and a thread that holds SessionLock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "link/session.h"
#include "platform/host/host_test_hooks.h"
#include "pty_board.h"

namespace testsupport {

// Polls condition every millisecond until it holds or timeoutMs pass; the result of the last try.
bool WaitUntil(const std::function<bool()>& condition, int timeoutMs = 5000);

void RemoveDirectoryTree(const std::string& directory);

// This process's own announcement directory (created once, 0700), already given to the host.
const std::string& AnnounceDirectory();

// A board of a unit, started and announced; stopped and withdrawn when destroyed.
std::unique_ptr<boardsim::PtyBoard> StartBoard(int unit);
std::unique_ptr<boardsim::PtyBoard> StartBoard(const std::string& location,
                                               const std::vector<std::string>& hardwareIds);

// Holds SessionLock on a thread of its own from construction until Release() or destruction.
class LockHolder {
 public:
  LockHolder();
  ~LockHolder();
  void Release();

 private:
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool started_ = false;
  bool held_ = false;
  bool release_ = false;
};

// True when another thread obtains SessionLock at its very first try (so it was free).
bool LockIsFree();

}  // namespace testsupport
