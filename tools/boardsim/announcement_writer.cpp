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

int RemoveStaleAnnouncements(const std::string& directory) {
  const int directoryFd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (directoryFd < 0) return 0;
  // Bounded as a reader's search is: a directory that holds more is cleared over several starts.
  // A listing that ended in an error still clears what it listed.
  std::vector<std::string> names;
  ListAnnouncementNames(directoryFd, kMaxDirectoryEntriesSeen, names);
  int removed = 0;
  for (const std::string& name : names) {
    const int fd =
        openat(directoryFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat opened {};
    struct stat named {};
    // Removed only when it is still the file that was found stale under that name.
    if (fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) &&
        ProbeAnnouncement(fd) == AnnouncementState::Stale &&
        fstatat(directoryFd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        named.st_dev == opened.st_dev && named.st_ino == opened.st_ino &&
        unlinkat(directoryFd, name.c_str(), 0) == 0) {
      ++removed;
    }
    close(fd);
  }
  close(directoryFd);
  return removed;
}

bool PublishedAnnouncement::Publish(const std::string& directory, const std::string& name,
                                    const BoardAnnouncement& board, std::string& error) {
  Withdraw();
  if (!EnsureAnnounceDirectory(directory, error)) return false;
  const std::string path = directory + "/" + name + kAnnouncementSuffix;
  const std::string temporary = directory + "/." + name + ".tmp";
  const std::string text = FormatAnnouncement(board);
  const int fd =
      open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  // Locked before the rename makes it visible, so no reader ever sees it unlocked while live.
  bool ok = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0 &&
            write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
            rename(temporary.c_str(), path.c_str()) == 0;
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
