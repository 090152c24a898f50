#include "board_announcements.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "device_names.h"

namespace {

constexpr std::size_t kMaxFileBytes = 4096;
constexpr std::size_t kMaxValueLength = 200;
constexpr const char* kSuffix = ".board";

// Unix98 pseudo-terminal slaves have majors 136 to 143.
bool IsPseudoTerminal(const std::string& portName) {
  if (!IsPlainDeviceName(portName)) return false;
  const std::string path = "/dev/" + portName;
  struct stat status {};
  if (stat(path.c_str(), &status) != 0 || !S_ISCHR(status.st_mode)) return false;
  const unsigned majorNumber = major(status.st_rdev);
  if (majorNumber < 136 || majorNumber > 143) return false;
  char* resolved = realpath(path.c_str(), nullptr);
  const bool insideDev = resolved != nullptr && std::strncmp(resolved, "/dev/", 5) == 0;
  std::free(resolved);
  return insideDev;
}

bool IsPrintable(const std::string& value) {
  return std::all_of(value.begin(), value.end(), [](char c) { return c >= 0x20 && c < 0x7F; });
}

bool OwnedAndPrivate(const struct stat& status) {
  return status.st_uid == geteuid() && (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool HasSuffix(const std::string& name) {
  const std::size_t n = std::strlen(kSuffix);
  return name.size() > n && name.compare(name.size() - n, n, kSuffix) == 0;
}

bool ReadTrustedFile(const std::string& path, std::string& text) {
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat status {};
  bool ok = fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && OwnedAndPrivate(status) &&
            static_cast<std::size_t>(status.st_size) <= kMaxFileBytes;
  if (ok) {
    char buffer[kMaxFileBytes];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    ok = n >= 0;
    if (ok) text.assign(buffer, static_cast<std::size_t>(n));
  }
  close(fd);
  return ok;
}

}  // namespace

std::string DefaultAnnounceDirectory() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/') return std::string(runtime) + "/tolvar";
  return "/tmp/tolvar-" + std::to_string(geteuid());
}

bool IsTrustedDirectory(const std::string& directory) {
  struct stat status {};
  return lstat(directory.c_str(), &status) == 0 && S_ISDIR(status.st_mode) &&
         OwnedAndPrivate(status);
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
    if (value.size() > kMaxValueLength || !IsPrintable(value)) return false;
    if (key == "port") {
      board.portName = value;
    } else if (key == "hardware_id") {
      board.hardwareIds.push_back(value);
    } else if (key == "location") {
      board.location = value;
    }
  }
  return IsPlainDeviceName(board.portName);
}

std::string FormatAnnouncement(const BoardAnnouncement& board) {
  std::string text = "port=" + board.portName + "\n";
  for (const std::string& id : board.hardwareIds) text += "hardware_id=" + id + "\n";
  text += "location=" + board.location + "\n";
  return text;
}

std::vector<BoardAnnouncement> ReadAnnouncements(const std::string& directory) {
  std::vector<BoardAnnouncement> boards;
  if (!IsTrustedDirectory(directory)) return boards;
  DIR* listing = opendir(directory.c_str());
  if (listing == nullptr) return boards;
  std::vector<std::string> names;
  while (const dirent* entry = readdir(listing)) {
    const std::string name = entry->d_name;
    if (name[0] != '.' && HasSuffix(name)) names.push_back(name);
  }
  closedir(listing);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    std::string text;
    BoardAnnouncement board;
    if (ReadTrustedFile(directory + "/" + name, text) && ParseAnnouncement(text, board) &&
        IsPseudoTerminal(board.portName)) {
      boards.push_back(board);
    }
  }
  return boards;
}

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

bool WriteAnnouncement(const std::string& directory, const std::string& name,
                       const BoardAnnouncement& board, std::string& error) {
  if (!EnsureAnnounceDirectory(directory, error)) return false;
  const std::string path = directory + "/" + name + kSuffix;
  const std::string temporary = directory + "/." + name + ".tmp";
  const std::string text = FormatAnnouncement(board);
  const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  bool ok = fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  if (fd >= 0) ok = (close(fd) == 0) && ok;
  // The rename makes the announcement appear whole or not at all.
  ok = ok && rename(temporary.c_str(), path.c_str()) == 0;
  if (!ok) {
    error = "cannot write " + path + ": " + std::strerror(errno);
    unlink(temporary.c_str());
  }
  return ok;
}

void RemoveAnnouncement(const std::string& directory, const std::string& name) {
  unlink((directory + "/" + name + kSuffix).c_str());
}
