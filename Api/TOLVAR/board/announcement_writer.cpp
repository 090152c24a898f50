// SPDX-License-Identifier: MIT
#include "announcement_writer.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace boardsim {

bool EnsureAnnounceDirectory(const std::string& directory, std::string& error) {
  if (mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
    error = "cannot create " + directory + ": " + std::strerror(errno);
    return false;
  }
  if (!IsTrustedDirectory(directory)) {
    error = directory + " must be a directory of this user that nobody else can write";
    return false;
  }
  return true;
}

std::string FormatAnnouncement(const BoardAnnouncement& board) {
  std::string text = "port=" + board.portName + "\n";
  for (const std::string& id : board.hardwareIds) text += "hardware_id=" + id + "\n";
  text += "location=" + board.location + "\n";
  return text;
}

namespace {

// How long a simulator waits for another one to finish with the directory: it holds it only for
// a few calls.
constexpr int DirectoryLockTries = 2000;
constexpr useconds_t DirectoryLockPauseUs = 1000;

// The directory, opened and locked against other simulators removing or claiming names in it
// (readers never take this lock); -1 when it cannot be opened or stays locked.
int LockDirectory(const std::string& directory) {
  const int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  for (int tries = 0; tries < DirectoryLockTries; ++tries) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return fd;
    if (errno != EWOULDBLOCK) break;
    usleep(DirectoryLockPauseUs);
  }
  close(fd);
  return -1;
}

// Removes the announcement name in the directory open on directoryFd if nobody holds its lock,
// and only while it is still the file that was found stale under that name.
bool RemoveIfStale(int directoryFd, const std::string& name) {
  const int fd = openat(directoryFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat opened {};
  struct stat named {};
  const bool removed = fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) &&
                       ProbeAnnouncement(fd) == AnnouncementState::Stale &&
                       fstatat(directoryFd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
                       named.st_dev == opened.st_dev && named.st_ino == opened.st_ino &&
                       unlinkat(directoryFd, name.c_str(), 0) == 0;
  close(fd);
  return removed;
}

// Gives the file at temporary the unit's well-known name too, unless a live simulator holds that
// name; a stale file under it is removed first. The claim never replaces what is there.
bool ClaimUnitName(const std::string& directory, const std::string& temporary,
                   const std::string& unitFile) {
  const int directoryFd = LockDirectory(directory);
  if (directoryFd < 0) return false;
  const std::string path = directory + "/" + unitFile;
  bool claimed = link(temporary.c_str(), path.c_str()) == 0;
  if (!claimed && errno == EEXIST && RemoveIfStale(directoryFd, unitFile)) {
    claimed = link(temporary.c_str(), path.c_str()) == 0;
  }
  close(directoryFd);
  return claimed;
}

}  // namespace

int RemoveStaleAnnouncements(const std::string& directory) {
  // Locked, so no simulator claims a unit's name between the probe and the removal.
  const int directoryFd = LockDirectory(directory);
  if (directoryFd < 0) return 0;
  // Bounded as a reader's search is: a directory that holds more is cleared over several starts.
  // A listing that ended in an error still clears what it listed.
  std::vector<std::string> names;
  ListAnnouncementNames(directoryFd, MaxDirectoryEntriesSeen, names);
  int removed = 0;
  for (const std::string& name : names) {
    if (RemoveIfStale(directoryFd, name)) ++removed;
  }
  close(directoryFd);
  return removed;
}

bool PublishedAnnouncement::Publish(const std::string& directory, const std::string& name,
                                    const BoardAnnouncement& board, std::string& error) {
  Withdraw();
  if (!EnsureAnnounceDirectory(directory, error)) return false;
  const std::string unitName = UnitAnnouncementNameAt(board.location);
  // A second simulator of a unit, and any board of another location, goes under name; name is
  // made this process's own should it be the unit's well-known one.
  const std::string ownName = name == unitName ? name + "-" + std::to_string(getpid()) : name;
  std::string path = directory + "/" + ownName + AnnouncementSuffix;
  const std::string temporary = directory + "/." + ownName + ".tmp";
  const std::string text = FormatAnnouncement(board);
  const int fd =
      open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  // Locked before the rename (or link) makes it visible, so no reader ever sees it unlocked
  // while live.
  bool ok = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0 &&
            write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  if (ok && !unitName.empty() &&
      ClaimUnitName(directory, temporary, unitName + AnnouncementSuffix)) {
    path = directory + "/" + unitName + AnnouncementSuffix;
    unlink(temporary.c_str());
  } else {
    ok = ok && rename(temporary.c_str(), path.c_str()) == 0;
  }
  if (!ok) {
    error = "cannot write " + path + ": " + std::strerror(errno);
    unlink(temporary.c_str());
    if (fd >= 0) close(fd);
    return false;
  }
  path_ = path;
  lockFd_ = fd;
  return true;
}

void PublishedAnnouncement::Withdraw() {
  if (lockFd_ < 0) return;
  // Unlinked before the lock goes, so the name never stands for a stale file.
  unlink(path_.c_str());
  close(lockFd_);
  lockFd_ = -1;
  path_.clear();
}

}  // namespace boardsim
