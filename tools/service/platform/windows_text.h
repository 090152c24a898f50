// SPDX-License-Identifier: MIT
// Texts between the service's UTF-8 and the wide strings of the Windows calls (Windows only).
#pragma once

#include <string>

namespace winsvc {

// UTF-8 as UTF-16; what is not UTF-8 becomes U+FFFD.
std::wstring Widen(const std::string& text);
// GetLastError()'s words, for messages.
std::string LastErrorText();

}  // namespace winsvc
