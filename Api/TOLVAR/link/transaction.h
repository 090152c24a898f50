// SPDX-License-Identifier: MIT
// One command transaction with the board: frame the command, drain stale input, write the
// line, poll for the reply and judge it. The caller holds SessionLock throughout.
#pragma once

#include <cstdint>

#include "session.h"

constexpr int CommandLineCapacity = 64;  // wide characters, the terminator included
constexpr int ReplyPollLimit = 500;      // polls, each after a 1 ms wait
constexpr int DrainReadLimit = 500;      // reads of stale input before the board counts as flooding

// ResultOk, ResultBadReply or ResultCommError. After ResultOk for a query (expectData not 0)
// ReplyLines[DataLine] holds the data line until the next transaction.
int32_t SendCommand(HANDLE handle, const wchar_t* commandWord, const wchar_t* parameter,
                    int expectData);

// Bytes waiting in the port's input queue; 0 for INVALID_HANDLE_VALUE; -1 when the query fails.
int32_t GetInQueueCount(HANDLE handle);
