// Opening, configuring and closing a board's port.
#pragma once

#include <cstdint>

#include "session.h"

constexpr int OpenAttempts = 100;

// Failure bits of ConfigurePort.
constexpr uint32_t ConfigureMaskOrTimeoutsFailed = 2;
constexpr uint32_t ConfigureStateFailed = 8;
constexpr uint32_t ConfigureInvalidHandle = 16;

// 115200 bit/s, 8N1, no flow control, DTR and RTS off; all time-outs 0; event mask 0.
// All three settings are applied, in that order, whatever the earlier ones returned.
uint32_t ConfigurePort(HANDLE handle);
