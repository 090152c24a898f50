// SPDX-License-Identifier: MIT
#include "test_support.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <stdexcept>

namespace testsupport {

bool WaitUntil(const std::function<bool()>& condition, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return condition();
}

void RemoveDirectoryTree(const std::string& directory) {
  std::error_code ignored;
  std::filesystem::remove_all(directory, ignored);
}

namespace {
// Made on first use, given to the host (with an empty sysfs), removed with whatever is left in it
// at exit.
struct PrivateDirectory {
  PrivateDirectory() {
    char pattern[] = "/tmp/tolvar-test-XXXXXX";
    if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
    path = pattern;
    HostSetAnnounceDirectory(path);
    HostSetSysfsRoot(path + "/no-sysfs");  // this machine's own serial devices stay out
  }
  ~PrivateDirectory() { RemoveDirectoryTree(path); }
  std::string path;
};
}  // namespace

const std::string& AnnounceDirectory() {
  static const PrivateDirectory directory;
  return directory.path;
}

namespace {
std::unique_ptr<boardsim::PtyBoard> Started(std::unique_ptr<boardsim::PtyBoard> board) {
  static std::atomic<int> sequence{0};
  std::string error;
  if (!board->Start(error)) throw std::runtime_error(error);
  const std::string name = "board" + std::to_string(sequence++);
  if (!board->Announce(AnnounceDirectory(), name, error)) throw std::runtime_error(error);
  return board;
}
}  // namespace

std::unique_ptr<boardsim::PtyBoard> StartBoard(int unit) {
  return Started(std::make_unique<boardsim::PtyBoard>(unit));
}

std::unique_ptr<boardsim::PtyBoard> StartBoard(const std::string& location,
                                               const std::vector<std::string>& hardwareIds) {
  return Started(std::make_unique<boardsim::PtyBoard>(location, hardwareIds));
}

LockHolder::LockHolder() {
  thread_ = std::thread([this] {
    // In and out as the library's own callers go, so its release does what theirs does.
    SessionLockWaiter waiter;
    const bool got = WaitUntil([&] { return TryEnterSessionLock(waiter); }, 10000);
    std::unique_lock<std::mutex> guard(mutex_);
    held_ = got;
    started_ = true;
    changed_.notify_all();
    changed_.wait(guard, [this] { return release_; });
    if (got) ReleaseSessionLock();
  });
  bool held = false;
  {
    std::unique_lock<std::mutex> guard(mutex_);
    changed_.wait(guard, [this] { return started_; });
    held = held_;
  }
  if (!held) {
    Release();
    throw std::runtime_error("SessionLock was not free within 10 s");
  }
}

LockHolder::~LockHolder() { Release(); }

void LockHolder::Release() {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    release_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool LockIsFree() {
  bool free = false;
  std::thread probe([&] {
    free = TryEnterCriticalSection(&SessionLock) != FALSE;
    if (free) LeaveCriticalSection(&SessionLock);
  });
  probe.join();
  return free;
}

}  // namespace testsupport
