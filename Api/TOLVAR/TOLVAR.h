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

/* Opens unit 1 or 2. Returns TOLVAR_INVALID_HANDLE on failure, with the reason in the
 * Windows last error (ERROR_FILE_NOT_FOUND: no board of that unit was found). */
TOLVAR_API TolvarHandle TOLVAR_CALL OpenRudo(int32_t unit);
TOLVAR_API void TOLVAR_CALL CloseRudo(TolvarHandle handle);

TOLVAR_API int32_t TOLVAR_CALL SetDout(TolvarHandle handle, uint8_t value);
TOLVAR_API int32_t TOLVAR_CALL SetDoutDefault(TolvarHandle handle, uint8_t value);
TOLVAR_API int32_t TOLVAR_CALL GetDout(TolvarHandle handle, uint8_t* value);

TOLVAR_API int32_t TOLVAR_CALL GetDin(TolvarHandle handle, uint16_t* inputs);

TOLVAR_API int32_t TOLVAR_CALL GetCounter(TolvarHandle handle, int32_t counter, int32_t* value);
TOLVAR_API int32_t TOLVAR_CALL SetCounter(TolvarHandle handle, int32_t counter, int32_t action);

/* version and detail: caller's buffers of TOLVAR_VERSION_CAPACITY wide characters each. */
#define TOLVAR_VERSION_CAPACITY 32
TOLVAR_API int32_t TOLVAR_CALL GetFwVersion(TolvarHandle handle, wchar_t* version, wchar_t* detail);
TOLVAR_API int32_t TOLVAR_CALL UpdateFw(TolvarHandle handle);

#ifdef __cplusplus
}
#endif

#endif /* TOLVAR_H */
