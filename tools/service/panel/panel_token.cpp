// SPDX-License-Identifier: MIT
#include "panel_token.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace panel {

namespace {

constexpr std::size_t TokenBytes = 32;

std::string Reason(const std::string& what) { return what + ": " + std::strerror(errno); }

const char* WhatToDo =
    "; set XDG_RUNTIME_DIR to a private directory of yours, give a token with --token-file "
    "FILE, or start with --no-token";

}  // namespace

std::string MakeToken() {
  unsigned char bytes[TokenBytes];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw TokenError{Reason("cannot make a token")};
    got += static_cast<std::size_t>(n);
  }
  static const char digits[] = "0123456789abcdef";
  std::string token;
  token.reserve(2 * sizeof bytes);
  for (unsigned char byte : bytes) {
    token.push_back(digits[byte >> 4]);
    token.push_back(digits[byte & 0xF]);
  }
  return token;
}

std::string TokenDirectory() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/') return runtime;
  const std::string fallback = "/tmp/tolvar-" + std::to_string(geteuid());
  mkdir(fallback.c_str(), 0700);  // or there already: checked where the file is made
  return fallback;
}

TokenFile::TokenFile(const std::string& directory, int port, const std::string& token) {
  struct stat info {};
  if (lstat(directory.c_str(), &info) != 0) throw TokenError{Reason(directory) + WhatToDo};
  if (!S_ISDIR(info.st_mode) || info.st_uid != geteuid() || (info.st_mode & 077) != 0) {
    throw TokenError{directory + " is not a directory of this user's that only it may use" +
                     WhatToDo};
  }
  path_ = directory + "/tolvar-panel-" + std::to_string(port) + ".token";
  // One left by a panel that was killed on this port is replaced.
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
