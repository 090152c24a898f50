// SPDX-License-Identifier: MIT
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "panel_token.h"
#include "token_platform.h"

namespace panel {

namespace {

std::string Reason(const std::string& what) { return what + ": " + std::strerror(errno); }

}  // namespace

bool FillRandom(unsigned char* bytes, std::size_t size, std::string& why) {
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = getrandom(bytes + got, size - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      why = std::strerror(errno);
      return false;
    }
    got += static_cast<std::size_t>(n);
  }
  return true;
}

TokenFile::TokenFile(const std::string& directory, int port, const std::string& token) {
  if (mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
    throw TokenError{Reason(directory) + WhatToDo};
  }
  struct stat info {};
  if (lstat(directory.c_str(), &info) != 0) throw TokenError{Reason(directory) + WhatToDo};
  // Where only this user may write, nobody else can put a file of theirs in the token's place.
  if (!S_ISDIR(info.st_mode) || info.st_uid != geteuid() || (info.st_mode & 022) != 0) {
    throw TokenError{directory + " is not a directory of this user's that only it may write in" +
                     WhatToDo};
  }
  path_ = directory + "/panel-" + std::to_string(port) + ".token";
  // One left by a service that was killed is replaced.
  int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0 && errno == EEXIST && unlink(path_.c_str()) == 0) {
    fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  }
  if (fd < 0) throw TokenError{Reason("token file " + path_) + WhatToDo};
  const std::string line = token + "\n";
  const bool written = fchmod(fd, 0600) == 0 &&
                       write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  const std::string failure = written ? "" : Reason("token file " + path_);
  if (close(fd) != 0 || !written) {
    unlink(path_.c_str());
    throw TokenError{failure.empty() ? Reason("token file " + path_) : failure};
  }
}

TokenFile::~TokenFile() { unlink(path_.c_str()); }

}  // namespace panel
