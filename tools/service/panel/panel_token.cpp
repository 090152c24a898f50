// SPDX-License-Identifier: MIT
#include "panel_token.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "secret_file.h"
#include "trim.h"

namespace panel {

namespace {

constexpr std::size_t TokenBytes = 32;

std::string Reason(const std::string& what) { return what + ": " + std::strerror(errno); }

const char* WhatToDo = "; give a token with token-file in [panel], or set no-token = true";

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

}  // namespace

std::string TokenFault(const std::string& token, const std::string& source) {
  if (token.size() < ShortestToken) {
    return "the token from " + source + " is shorter than " + std::to_string(ShortestToken) +
           " characters";
  }
  for (char c : token) {
    if (static_cast<unsigned char>(c) <= ' ' || c == ';' || c == ',' || c == '"' || c == '\\' ||
        static_cast<unsigned char>(c) >= 0x7F) {
      return "the token from " + source +
             " may hold only printable ASCII without spaces, quotes, ';', ',' or '\\'";
    }
  }
  return "";
}

std::string ReadTokenFile(const std::string& path) {
  std::string token;
  try {
    token = Trim(ReadSecretFile("token file", path));
  } catch (const SecretFileError& error) {
    throw TokenError{error.message};
  }
  if (token.empty()) throw TokenError{"the token file " + path + " is empty"};
  const std::string fault = TokenFault(token, "file " + path);
  if (!fault.empty()) throw TokenError{fault};
  return token;
}

std::string ProcessToken() {
  static std::mutex mutex;
  static std::string made;
  std::lock_guard<std::mutex> guard(mutex);
  if (made.empty()) made = MakeToken();
  return made;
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
