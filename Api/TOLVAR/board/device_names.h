// SPDX-License-Identifier: MIT
// What counts as the name of a port a board is opened by: a plain device name below /dev.
#pragma once

#include <string>

// Letters, digits, '_', '-', '.' and '/' between non-empty components; no "." or ".."
// component, nothing absolute: so "/dev/" + name never leaves /dev by its spelling.
bool IsPlainDeviceName(const std::string& name);
// "pts/" and one to nine digits: a pseudo-terminal slave, the only port an announcement names.
bool IsPseudoTerminalName(const std::string& name);
// The same for a wide name of ASCII characters, converted into narrow on success.
bool PlainDeviceNameFromWide(const wchar_t* wide, std::string& narrow);
