// SPDX-License-Identifier: MIT
// The one include point for the platform calls the library makes: the Win32 headers on
// Windows, our own host layer everywhere else; and the library's 1 ms waits (ShortWaits), which
// each system gets right in its own way.
#pragma once

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// After windows.h, whose types it uses.
#include <setupapi.h>

#include "windows/short_waits.h"
#else
#include "host/host_api.h"
#include "host/short_waits.h"
#endif
