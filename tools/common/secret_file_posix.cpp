// SPDX-License-Identifier: MIT
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "secret_file.h"

namespace {

// Closes the descriptor on every way out.
struct Descriptor {
  int fd;
  ~Descriptor() {
    if (fd >= 0) close(fd);
  }
};

}  // namespace

std::string ReadSecretFile(const std::string& what, const std::string& path) {
  const std::string named = "the " + what + " " + path;
  // Not blocking: a FIFO put in the file's place must not hold the tool.
  Descriptor file{open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)};
  if (file.fd < 0) throw SecretFileError{"cannot read " + named + ": " + std::strerror(errno)};
  // Checked on the open file, so the file judged is the file read.
  struct stat info {};
  if (fstat(file.fd, &info) != 0) {
    throw SecretFileError{"cannot read " + named + ": " + std::strerror(errno)};
  }
  if (!S_ISREG(info.st_mode)) throw SecretFileError{named + " is not a regular file"};
  if (info.st_uid != geteuid()) {
    throw SecretFileError{named + " belongs to uid " + std::to_string(info.st_uid) +
                          ", not to the user running this (uid " + std::to_string(geteuid()) + ")"};
  }
  if ((info.st_mode & (S_IRGRP | S_IROTH)) != 0) {
    throw SecretFileError{named + " may be read by " +
                          ((info.st_mode & S_IRGRP) != 0 && (info.st_mode & S_IROTH) != 0
                               ? "group and others"
                           : (info.st_mode & S_IRGRP) != 0 ? "its group"
                                                           : "others") +
                          "; make it private (chmod 600 " + path + ")"};
  }
  std::string line;
  char bytes[512];
  for (;;) {
    const ssize_t count = read(file.fd, bytes, sizeof bytes);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) throw SecretFileError{"cannot read " + named + ": " + std::strerror(errno)};
    if (count == 0) break;
    const char* end = static_cast<const char*>(std::memchr(bytes, '\n', count));
    line.append(bytes, end != nullptr ? end - bytes : count);
    if (line.size() > MostSecretLine) throw SecretFileError{named + " has an overlong line"};
    if (end != nullptr) break;
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}
