// SPDX-License-Identifier: MIT
/* TOLVAR: digital I/O board of the panel computer.
 *
 * Ten functions, the same in TOLVAR.dll (64-bit), TOLVAR_32.dll (32-bit) and libtolvar (Linux).
 * Every function but OpenRudo and CloseRudo returns one of the TolvarResult codes below.
 * All functions may be called from any thread; they are serialised by one process-wide lock,
 * and a caller that does not obtain it within about 100 ms gets ResultBusy.
 */
#ifndef TOLVAR_H
#define TOLVAR_H

#include <stddef.h>
#include <stdint.h>
#include <wchar.h>

#ifdef _WIN32
#define TOLVAR_CALL __cdecl
#define TOLVAR_API
#else
#define TOLVAR_CALL
#define TOLVAR_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The port handle: the Windows HANDLE of the board's COM port (a void pointer). */
typedef void* TolvarHandle;

/* What OpenRudo returns when no port was opened (the Windows INVALID_HANDLE_VALUE). */
#define TOLVAR_INVALID_HANDLE ((TolvarHandle)(intptr_t)-1)

/* Result codes. */
enum TolvarResult {
  ResultOk = 0,               /* carried out: the board answered "OK" (and the value was read) */
  ResultBadReply = 1,         /* the board answered with an error, or its data line held no value */
  ResultBusy = 4,             /* the library's lock was not obtained in time; nothing was sent */
  ResultInvalidHandle = 16,   /* null or invalid port handle; nothing was sent */
  ResultInvalidArgument = 32, /* an argument out of range or a null output; nothing was sent */
  ResultCommError = -1        /* the exchange with the board failed or was not answered */
};

/* Action codes of SetCounter. */
enum TolvarCounterAction {
  CounterReset = 0,
  CounterStart = 1,
  CounterStop = 2,
  CounterRestart = 3,
  CounterEdgeRising = 4,
  CounterEdgeFalling = 5,
  CounterEdgeBoth = 6,
  CounterDebounceEnable = 7,
  CounterDebounceDisable = 8
};

/* OpenRudo: finds the board of a unit and opens its port for this process alone, at
 * 115200 bit/s, 8 data bits, no parity, one stop bit. Up to 100 attempts, 1 ms apart.
 *   unit    1 or 2 (the board's USB position); any other value fails at once and leaves
 *           the last error as it was.
 * Returns the port handle, or TOLVAR_INVALID_HANDLE with the reason in the last error
 * (GetLastError on Windows, errno on Linux), set on every failure but that of a bad unit:
 * ERROR_FILE_NOT_FOUND / ENOENT no board of that unit was found, ERROR_ACCESS_DENIED / EACCES
 * the port is in use by another program (or this user may not open it), ERROR_BUSY / EBUSY
 * other threads of this process kept the library busy through every attempt,
 * ERROR_NOT_ENOUGH_MEMORY / ENOMEM the library's buffers could not be allocated; when the port
 * opened but its line settings could not be applied, the reason of the setting that failed
 * (ERROR_GEN_FAILURE / EIO when the board hung up meanwhile, never 0).
 * The caller owns the handle until it passes it to CloseRudo. */
TOLVAR_API TolvarHandle TOLVAR_CALL OpenRudo(int32_t unit);

/* CloseRudo: closes a port that OpenRudo opened, and releases the buffers every open handle
 * shares (until the next OpenRudo, operations on another open handle give ResultCommError).
 *   handle  from OpenRudo; null and TOLVAR_INVALID_HANDLE are ignored.
 * Reports nothing. Returns within its 100 tries for the lock even when another thread holds
 * it; the close is then carried out by that thread as its own call ends, so it is never
 * lost and never cuts off a command under way. */
TOLVAR_API void TOLVAR_CALL CloseRudo(TolvarHandle handle);

/* SetDout: sets the output byte (bit n drives output n).
 * SetDoutDefault: sets the output byte the board keeps as its default.
 *   handle  from OpenRudo; value  the byte.
 * Returns ResultOk, ResultInvalidHandle, ResultBusy, ResultBadReply or ResultCommError. */
TOLVAR_API int32_t TOLVAR_CALL SetDout(TolvarHandle handle, uint8_t value);
TOLVAR_API int32_t TOLVAR_CALL SetDoutDefault(TolvarHandle handle, uint8_t value);

/* GetDout: reads the output byte back from the board.
 *   handle  from OpenRudo; value  receives the byte (not null).
 * Returns ResultOk, ResultInvalidHandle, ResultInvalidArgument (value null), ResultBusy,
 * ResultBadReply or ResultCommError. */
TOLVAR_API int32_t TOLVAR_CALL GetDout(TolvarHandle handle, uint8_t* value);

/* GetDin: reads the sixteen inputs: bits 0-7 input port 0, bits 8-15 input port 1.
 *   handle  from OpenRudo; inputs  receives them (not null).
 * Returns ResultOk, ResultInvalidHandle, ResultInvalidArgument (inputs null), ResultBusy,
 * ResultBadReply or ResultCommError. */
TOLVAR_API int32_t TOLVAR_CALL GetDin(TolvarHandle handle, uint16_t* inputs);

/* GetCounter: reads the count of counter 0 or 1.
 *   handle  from OpenRudo; counter  0 or 1; value  receives the count (not null; written
 *   only with a count that was read).
 * Returns ResultOk, ResultInvalidHandle, ResultInvalidArgument, ResultBusy, ResultBadReply
 * or ResultCommError. */
TOLVAR_API int32_t TOLVAR_CALL GetCounter(TolvarHandle handle, int32_t counter, int32_t* value);

/* SetCounter: carries out one TolvarCounterAction on counter 0 or 1: reset, start, stop,
 * restart, the counting edge, or debounce on or off.
 *   handle  from OpenRudo; counter  0 or 1; action  a TolvarCounterAction (0 to 8).
 * Returns ResultOk, ResultInvalidHandle, ResultInvalidArgument, ResultBusy, ResultBadReply
 * or ResultCommError. */
TOLVAR_API int32_t TOLVAR_CALL SetCounter(TolvarHandle handle, int32_t counter, int32_t action);

/* GetFwVersion: reads the board's firmware version as two texts.
 *   handle   from OpenRudo;
 *   version, detail  the caller's buffers of TOLVAR_VERSION_CAPACITY wide characters each
 *   (not null). Both are emptied first, then filled as far as the board's answer yields
 *   them, always zero-terminated.
 * Returns ResultOk, ResultInvalidHandle, ResultInvalidArgument, ResultBusy, ResultBadReply
 * or ResultCommError. */
#define TOLVAR_VERSION_CAPACITY 32
TOLVAR_API int32_t TOLVAR_CALL GetFwVersion(TolvarHandle handle, wchar_t* version, wchar_t* detail);

/* UpdateFw: asks the board to start its firmware upgrade.
 *   handle  from OpenRudo.
 * Returns ResultOk, ResultInvalidHandle, ResultBusy, ResultBadReply or ResultCommError. */
TOLVAR_API int32_t TOLVAR_CALL UpdateFw(TolvarHandle handle);

#ifdef __cplusplus
}
#endif

#endif /* TOLVAR_H */
