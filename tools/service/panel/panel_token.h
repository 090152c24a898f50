// SPDX-License-Identifier: MIT
// The token a panel makes for itself when none is given: random, and kept for its user in a
// file only that user can read, in the user's runtime directory.
#pragma once

#include <string>

namespace panel {

// Something the token's file cannot be made for, in words for the user.
struct TokenError {
  std::string message;
};

// 32 random bytes from the kernel, as 64 hexadecimal digits. Throws TokenError.
std::string MakeToken();

// $XDG_RUNTIME_DIR when it is an absolute path, else /tmp/tolvar-<uid> (made when missing).
std::string TokenDirectory();

// The token in DIRECTORY/tolvar-panel-PORT.token, mode 0600, removed again on destruction.
// The directory must be the user's own and closed to group and others. Throws TokenError.
class TokenFile {
 public:
  TokenFile(const std::string& directory, int port, const std::string& token);
  ~TokenFile();
  TokenFile(const TokenFile&) = delete;
  TokenFile& operator=(const TokenFile&) = delete;
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace panel
