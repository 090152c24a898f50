// SPDX-License-Identifier: MIT
#include "board_announcements.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "board_units.h"
#include "device_names.h"

namespace {

constexpr std::size_t MaxFileBytes = 4096;
constexpr std::size_t MaxValueLength = 200;

bool IsPrintable(const std::string& value) {
  return std::all_of(value.begin(), value.end(), [](char c) { return c >= 0x20 && c < 0x7F; });
}

bool OwnedAndPrivate(const struct stat& status, uid_t user) {
  return status.st_uid == user && (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The first names in name order, no more than capacity of them, however many are offered.
class FirstNames {
 public:
  explicit FirstNames(std::size_t capacity) : capacity_(capacity) { names_.reserve(capacity); }
  void Offer(const char* name) {
    if (names_.size() == capacity_) {
      if (names_.empty() || names_.back().compare(name) <= 0) return;
      names_.pop_back();
    }
    const auto at = std::upper_bound(names_.begin(), names_.end(), name,
                                     [](const char* a, const std::string& b) { return b > a; });
    names_.insert(at, name);
  }
  const std::vector<std::string>& Names() const { return names_; }

 private:
  std::size_t capacity_;
  std::vector<std::string> names_;
};

// Listing a directory costs far more than checking it, so the names of the last listing are
// kept while the directory is unchanged.
ListingCache listingCache;

// The names of a search: the first to probe, from the kept listing while the directory is
// unchanged.
std::vector<std::string> ListAnnouncements(int directoryFd, const struct stat& status) {
  std::vector<std::string> names;
  if (listingCache.Find(status, names)) return names;
  // A listing cut short by an error is used once, never kept.
  if (ListAnnouncementNames(directoryFd, MaxAnnouncementsProbed, names,
                            ListedNames::ExceptUnitNames)) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    listingCache.Keep(status, names, now);
  }
  return names;
}

enum class Probed { Live, Stale, Unusable };

// One announcement costs one open relative to the directory, one fstat of what was opened, the
// liveness probe and, when live, one read: no path is resolved again and no link followed.
// status is left as fstat gave it.
Probed ReadLiveAnnouncement(int directoryFd, const std::string& name, uid_t user, std::string& text,
                            struct stat& status) {
  const int fd = openat(directoryFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Probed::Unusable;
  Probed probed = Probed::Unusable;
  if (fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && OwnedAndPrivate(status, user) &&
      static_cast<std::size_t>(status.st_size) <= MaxFileBytes) {
    switch (ProbeAnnouncement(fd)) {
      case AnnouncementState::Live:
        probed = Probed::Live;
        break;
      case AnnouncementState::Stale:
        probed = Probed::Stale;
        break;
      case AnnouncementState::Unknown:
        break;
    }
  }
  if (probed == Probed::Live) {
    char buffer[MaxFileBytes];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n >= 0) {
      text.assign(buffer, static_cast<std::size_t>(n));
    } else {
      probed = Probed::Unusable;
    }
  }
  close(fd);  // also drops the probe's lock on a stale file
  return probed;
}

// The directory at path, opened without following a link, when it is the user's own and nobody
// else can write it; -1 otherwise.
int OpenTrustedDirectory(const std::string& path, uid_t user, struct stat& status) {
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  if (fstat(fd, &status) != 0 || !OwnedAndPrivate(status, user)) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

bool ListingCache::Find(const struct stat& directory, std::vector<std::string>& names) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (!valid_ || !SameDirectoryStatus(directory, directory_)) return false;
  names = names_;
  return true;
}

void ListingCache::Forget(const struct stat& directory, const std::vector<std::string>& stale) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (!valid_ || !SameDirectoryStatus(directory, directory_)) return;
  names_.erase(std::remove_if(names_.begin(), names_.end(),
                              [&stale](const std::string& name) {
                                return std::find(stale.begin(), stale.end(), name) != stale.end();
                              }),
               names_.end());
}

void ListingCache::Keep(const struct stat& directory, const std::vector<std::string>& names,
                        const struct timespec& now) {
  std::lock_guard<std::mutex> guard(mutex_);
  valid_ = DirectoryChangeSettled(directory, now);
  if (!valid_) return;
  directory_ = directory;
  names_ = names;
}

std::string UnitAnnouncementName(int32_t unit) {
  return FindBoardUnit(unit) != nullptr ? "unit" + std::to_string(unit) : std::string();
}

std::string UnitAnnouncementNameAt(const std::string& location) {
  for (const BoardUnit& unit : BoardUnits) {
    if (location == unit.location) return UnitAnnouncementName(unit.number);
  }
  return std::string();
}

bool IsUnitAnnouncementName(const char* name) {
  for (const BoardUnit& unit : BoardUnits) {
    if (UnitAnnouncementName(unit.number) + AnnouncementSuffix == name) return true;
  }
  return false;
}

bool IsAnnouncementName(const char* name) {
  const std::size_t length = std::strlen(name);
  const std::size_t suffix = sizeof AnnouncementSuffix - 1;
  return name[0] != '.' && length > suffix &&
         std::strcmp(name + length - suffix, AnnouncementSuffix) == 0;
}

bool ListAnnouncementNames(int directoryFd, std::size_t capacity, std::vector<std::string>& names,
                           ListedNames which) {
  names.clear();
  const int listingFd = dup(directoryFd);
  DIR* listing = listingFd < 0 ? nullptr : fdopendir(listingFd);
  if (listing == nullptr) {
    if (listingFd >= 0) close(listingFd);
    return false;
  }
  FirstNames first(capacity);
  bool whole = true;  // stopping at the bound is no error
  for (std::size_t seen = 0; seen < MaxDirectoryEntriesSeen; ++seen) {
    errno = 0;
    const dirent* entry = readdir(listing);
    if (entry == nullptr) {
      whole = errno == 0;
      break;
    }
    if (IsAnnouncementName(entry->d_name) &&
        (which == ListedNames::All || !IsUnitAnnouncementName(entry->d_name))) {
      first.Offer(entry->d_name);
    }
  }
  closedir(listing);
  names = first.Names();
  return whole;
}

std::string DefaultAnnounceDirectory() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/') return std::string(runtime) + "/tolvar";
  return "/tmp/tolvar-" + std::to_string(geteuid());
}

bool IsTrustedDirectory(const std::string& directory) {
  struct stat status {};
  return lstat(directory.c_str(), &status) == 0 && S_ISDIR(status.st_mode) &&
         OwnedAndPrivate(status, geteuid());
}

AnnouncementState ProbeAnnouncement(int fd) {
  // The simulator's exclusive lock refuses this shared one; probes never refuse each other.
  if (flock(fd, LOCK_SH | LOCK_NB) == 0) return AnnouncementState::Stale;
  return errno == EWOULDBLOCK ? AnnouncementState::Live : AnnouncementState::Unknown;
}

bool ParseAnnouncement(const std::string& text, BoardAnnouncement& board) {
  board = BoardAnnouncement{};
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    const std::size_t equals = line.find('=');
    if (equals == std::string::npos) return false;
    const std::string key = line.substr(0, equals);
    const std::string value = line.substr(equals + 1);
    if (value.size() > MaxValueLength || !IsPrintable(value)) return false;
    if (key == "port") {
      board.portName = value;
    } else if (key == "hardware_id") {
      board.hardwareIds.push_back(value);
    } else if (key == "location") {
      board.location = value;
    }
  }
  return IsPseudoTerminalName(board.portName);
}

std::vector<BoardAnnouncement> ReadAnnouncements(const std::string& directory) {
  std::vector<BoardAnnouncement> boards;
  const uid_t user = geteuid();
  struct stat status {};
  const int directoryFd = OpenTrustedDirectory(directory, user, status);
  if (directoryFd < 0) return boards;
  AnnouncementSource source;
  source.directory = directory;
  source.directoryDevice = status.st_dev;
  source.directoryInode = status.st_ino;
  // Adds the board of a live announcement under name; false when there is none.
  const auto readBoard = [&](const std::string& name, Probed& probed) {
    std::string text;
    BoardAnnouncement board;
    struct stat file {};
    probed = ReadLiveAnnouncement(directoryFd, name, user, text, file);
    if (probed != Probed::Live || !ParseAnnouncement(text, board)) return false;
    board.source = source;
    board.source.fileName = name;
    board.source.device = file.st_dev;
    board.source.inode = file.st_ino;
    boards.push_back(std::move(board));
    return true;
  };
  // The units' own names first: a few opens, found whatever else the directory holds.
  bool everyUnitAnnounced = true;
  for (const BoardUnit& unit : BoardUnits) {
    Probed probed = Probed::Unusable;
    if (!readBoard(UnitAnnouncementName(unit.number) + AnnouncementSuffix, probed)) {
      everyUnitAnnounced = false;
    }
  }
  // Only live boards count toward their cap, so files left by killed simulators (or anything
  // else that is no board) never hide a live one; the names probed are bounded on their own.
  // With every unit's board under its own name, a listed board of a unit would never be the
  // one found, so the directory is not listed at all.
  if (!everyUnitAnnounced) {
    std::vector<std::string> stale;
    std::size_t listed = 0;
    for (const std::string& name : ListAnnouncements(directoryFd, status)) {
      Probed probed = Probed::Unusable;
      if (readBoard(name, probed) && ++listed == MaxAnnouncementsRead) break;
      if (probed == Probed::Stale) stale.push_back(name);
    }
    if (!stale.empty()) listingCache.Forget(status, stale);
  }
  close(directoryFd);
  return boards;
}

bool AnnouncementStillNames(const AnnouncementSource& source, const std::string& port) {
  const uid_t user = geteuid();
  struct stat status {};
  const int directoryFd = OpenTrustedDirectory(source.directory, user, status);
  if (directoryFd < 0) return false;
  std::string text;
  BoardAnnouncement board;
  struct stat file {};
  // Opened by its name, so a file no longer linked there is no longer found; the same file, so
  // one published in its place since (after a plug, say) is checked from the start.
  const bool stands =
      status.st_dev == source.directoryDevice && status.st_ino == source.directoryInode &&
      ReadLiveAnnouncement(directoryFd, source.fileName, user, text, file) == Probed::Live &&
      file.st_dev == source.device && file.st_ino == source.inode &&
      ParseAnnouncement(text, board) && board.portName == port;
  close(directoryFd);
  return stands;
}
