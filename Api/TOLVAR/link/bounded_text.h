// SPDX-License-Identifier: MIT
// Bounded wide-string copies: capacity counts characters, the terminating zero included.
#pragma once

#include <cstddef>

// Appends source to the zero-terminated text in destination. When the result would not fit,
// nothing is changed and the result is false.
bool AppendBounded(wchar_t* destination, std::size_t capacity, const wchar_t* source);
// Copies source into destination; false and destination emptied when it would not fit.
bool CopyBounded(wchar_t* destination, std::size_t capacity, const wchar_t* source);
