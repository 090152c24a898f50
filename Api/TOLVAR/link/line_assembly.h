// SPDX-License-Identifier: MIT
// Line assembly: the board's reply bytes in, reply lines and the verdict out. Pure: no I/O,
// no lock, so tests and the fuzzer drive it without a port.
#pragma once

#include <cstddef>
#include <cstdint>

struct LineAssembly {
  int lineIndex = 0;   // the reply line being filled: echo, status, data
  int position = 0;    // characters stored in it, at most 31
  int32_t result = 0;  // decided at the status line: ResultOk or ResultBadReply
  bool complete = false;
};

// Takes bytes in order up to the first zero byte or capacity, whichever comes first. A CR or
// LF ends a line that holds at least one character; characters beyond the 31st of a line are
// dropped, the line keeps its first 31. lines: the three reply lines of 32 bytes each.
// Stops at the byte that completes the reply: the status line when expectData is 0 or the
// status is not "OK", else the data line.
void AssembleReplyBytes(LineAssembly& state, const char* bytes, std::size_t capacity,
                        char* const* lines, int expectData);
