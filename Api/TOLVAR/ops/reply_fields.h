// SPDX-License-Identifier: MIT
// Readers of the board's data line: text in, value and verdict out. Pure: no I/O, no lock.
// A data line is zero-terminated within ReplyLineCapacity bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "../TOLVAR.h"

enum class HexField { Found, Missing, NoDigits };

// The first "=0x" at or after position from, and the hexadecimal digits (either case) right
// after it, read modulo 2^32. equalsAt receives the position of its '=' when one is found.
HexField ReadHexField(const char* line, std::size_t from, uint32_t& value, std::size_t& equalsAt);

// The count at the very start of the line, as "%d" reads it: white space, an optional sign,
// decimal digits. False when there is no number, or it lies outside the signed 32-bit range.
bool ReadCount(const char* line, int32_t& count);

// Cuts the two version fields out of the line into version and detail, capacity
// VersionFieldCapacity wide characters each, and returns ResultOk or ResultBadReply; on
// ResultBadReply each holds what the line yielded (see GetFwVersion).
constexpr std::size_t VersionFieldCapacity = TOLVAR_VERSION_CAPACITY;
int32_t ReadVersionFields(const char* line, wchar_t* version, wchar_t* detail);
