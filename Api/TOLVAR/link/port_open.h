// SPDX-License-Identifier: MIT
// Opening, configuring and closing a board's port.
#pragma once

#include <cstdint>

#include "session.h"

constexpr int OpenAttempts = 100;

// Failure bits of ConfigurePort.
constexpr uint32_t ConfigureMaskOrTimeoutsFailed = 2;
constexpr uint32_t ConfigureStateFailed = 8;
constexpr uint32_t ConfigureInvalidHandle = 16;

// The one time-out the port gets: a whole command line's write, of the order of the reply
// wait, so a board that stops taking data (flow control held, firmware stuck) cannot block
// the write, and the lock with it, without end.
constexpr DWORD WriteTotalTimeoutMs = 500;

// 115200 bit/s, 8N1, no flow control, DTR and RTS off; event mask 0; no read time-outs (reads
// ask only for what is queued and wait for every byte), writes bounded by WriteTotalTimeoutMs.
// All three settings are applied, in that order, whatever the earlier ones returned.
uint32_t ConfigurePort(HANDLE handle);
