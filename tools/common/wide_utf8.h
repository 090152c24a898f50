// SPDX-License-Identifier: MIT
// Wide texts the library fills (the firmware version fields) as UTF-8, for the tools' output.
#pragma once

#include <cstddef>
#include <string>

// The text up to its first NUL or capacity characters, as UTF-8. wchar_t holds UTF-16 (Windows)
// or UTF-32 (Linux); an unpaired surrogate or anything past Unicode becomes U+FFFD.
std::string WideToUtf8(const wchar_t* text, std::size_t capacity);
