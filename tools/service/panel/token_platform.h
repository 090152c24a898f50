// SPDX-License-Identifier: MIT
// What the panel's token needs of the system: random bytes, and a file only the service's user
// may read (TokenFile, panel_token.h). One source file per platform: token_platform_posix.cpp,
// token_platform_windows.cpp.
#pragma once

#include <cstddef>
#include <string>

namespace panel {

// Fills bytes from the system's source of random numbers; false with why when it cannot.
bool FillRandom(unsigned char* bytes, std::size_t size, std::string& why);

// What to do about a token file that cannot be written, for the end of its message.
constexpr const char* WhatToDo =
    "; give a token with token-file in [panel], or set no-token = true";

}  // namespace panel
