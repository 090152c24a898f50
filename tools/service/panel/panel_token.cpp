// SPDX-License-Identifier: MIT
#include "panel_token.h"

#include <mutex>

#include "secret_file.h"
#include "token_platform.h"
#include "trim.h"

namespace panel {

namespace {

constexpr std::size_t TokenBytes = 32;

std::string MakeToken() {
  unsigned char bytes[TokenBytes];
  std::string why;
  if (!FillRandom(bytes, sizeof bytes, why)) throw TokenError{"cannot make a token: " + why};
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

}  // namespace panel
