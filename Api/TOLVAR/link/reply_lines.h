// SPDX-License-Identifier: MIT
// The three reply lines a transaction fills: their number, size and order. Apart from the
// session so the pure readers of replies need nothing else of the library.
#pragma once

#include <cstddef>

constexpr std::size_t ReplyLineCount = 3;
constexpr std::size_t ReplyLineCapacity = 32;  // 31 characters and a terminating zero
enum ReplyLineIndex { EchoLine = 0, StatusLine = 1, DataLine = 2 };
