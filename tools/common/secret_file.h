// SPDX-License-Identifier: MIT
// Secrets (the panel's token, the MQTT front-end's password) are read from files, never from the
// command line, and only from a file that keeps them: a regular file of the user running the
// tool that neither group nor others may read.
#pragma once

#include <cstddef>
#include <string>

// A secret file that cannot be used, in words for the user (naming the file and why).
struct SecretFileError {
  std::string message;
};

constexpr std::size_t MostSecretLine = 4096;

// The first line of the file at path, without its line end ("\n" or "\r\n"); "" for an empty
// file. what names the file in messages ("token file", "password file"). Throws
// SecretFileError when the file cannot be read, is not a regular file, belongs to another user,
// may be read by group or others, or its first line is longer than MostSecretLine.
std::string ReadSecretFile(const std::string& what, const std::string& path);
