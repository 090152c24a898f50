// SPDX-License-Identifier: MIT
// The token every request to the panel carries: read from the file the configuration names,
// or made by the service for itself and kept, for the service's user only, in its runtime
// directory.
#pragma once

#include <cstddef>
#include <string>

namespace panel {

constexpr std::size_t ShortestToken = 16;

// Something the token cannot be had for, in words for the user.
struct TokenError {
  std::string message;
};

// Why token cannot serve as one (too short, a character a header or cookie cannot carry), or
// "" when it can. source names where it came from ("file /etc/tolvar/panel.token").
std::string TokenFault(const std::string& token, const std::string& source);

// The first line of the file at path, without the blanks around it: the file must be a
// regular file of the service's user that neither group nor others may read. Throws TokenError.
std::string ReadTokenFile(const std::string& path);

// 32 random bytes from the kernel, as 64 hexadecimal digits, made once per process: the panel
// started anew by a reload keeps the token its pages already carry. Throws TokenError.
std::string ProcessToken();

// The token in DIRECTORY/panel-PORT.token, mode 0600, removed again on destruction. The
// directory (made when missing) must be the user's own, and neither group nor others may
// write in it. Throws TokenError.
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
