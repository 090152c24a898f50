// SPDX-License-Identifier: MIT
/* A C program built as Visual Studio builds one: compiled for the MSVC targets, linked by an
 * MSVC-compatible linker against TOLVAR.lib or TOLVAR_32.lib with the default /SAFESEH on x86.
 * There is no C runtime to link here, so it has its own entry point and calls kernel32 only.
 *
 *   msvc_probe INPUTS      unit 1 is present and its sixteen inputs read INPUTS (hex)
 *
 * Prints one line per check; the exit status is the number of failed checks. */
#include "TOLVAR.h"

/* The few kernel32 functions the probe needs, declared as the Windows SDK declares them. */
typedef void* ProbeHandle;
__declspec(dllimport) ProbeHandle __stdcall GetStdHandle(unsigned long which);
__declspec(dllimport) int __stdcall WriteFile(ProbeHandle file, const void* data,
                                              unsigned long size, unsigned long* written,
                                              void* overlapped);
__declspec(dllimport) unsigned long __stdcall GetLastError(void);
__declspec(dllimport) void __stdcall SetLastError(unsigned long error);
__declspec(dllimport) const char* __stdcall GetCommandLineA(void);
__declspec(dllimport) __declspec(noreturn) void __stdcall ExitProcess(unsigned int status);

#define PROBE_STD_OUTPUT ((unsigned long)-11)

static unsigned int failures;

static void Print(const char* text) {
  unsigned long length = 0;
  unsigned long written = 0;
  while (text[length] != '\0') ++length;
  WriteFile(GetStdHandle(PROBE_STD_OUTPUT), text, length, &written, 0);
}

static void PrintNumber(long value) {
  char text[24];
  int at = (int)sizeof text - 1;
  unsigned long magnitude = value < 0 ? 0UL - (unsigned long)value : (unsigned long)value;
  text[at] = '\0';
  do {
    text[--at] = (char)('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0 && at > 1);
  if (value < 0) text[--at] = '-';
  Print(text + at);
}

static void Check(int ok, const char* what, long got, long want) {
  if (ok) {
    Print("ok ");
    Print(what);
    Print("\r\n");
    return;
  }
  ++failures;
  Print("FAIL ");
  Print(what);
  Print(" (got ");
  PrintNumber(got);
  Print(", want ");
  PrintNumber(want);
  Print(")\r\n");
}

static void CheckEqual(long got, long want, const char* what) {
  Check(got == want, what, got, want);
}

/* The last word of the command line as a hexadecimal number (with or without 0x); -1 if none. */
static long LastHexWord(const char* line) {
  const char* word = line;
  const char* at;
  long value = -1;
  for (at = line; *at != '\0'; ++at) {
    if (*at == ' ' || *at == '\t') word = at + 1;
  }
  if (word[0] == '0' && (word[1] == 'x' || word[1] == 'X')) word += 2;
  for (at = word; *at != '\0' && at - word < 8; ++at) {
    int digit;
    if (*at >= '0' && *at <= '9') {
      digit = *at - '0';
    } else if (*at >= 'a' && *at <= 'f') {
      digit = *at - 'a' + 10;
    } else if (*at >= 'A' && *at <= 'F') {
      digit = *at - 'A' + 10;
    } else {
      return -1;
    }
    value = (value < 0 ? 0 : value * 16) + digit;
  }
  return *at == '\0' ? value : -1;
}

/* Every export is bound by the loader through the import library; each one called here with
 * an invalid handle answers at once without touching the board. */
static void CheckEveryExportBound(void) {
  uint8_t byte = 0;
  uint16_t word = 0;
  int32_t count = 0;
  wchar_t version[TOLVAR_VERSION_CAPACITY];
  wchar_t detail[TOLVAR_VERSION_CAPACITY];
  CheckEqual(SetDout(TOLVAR_INVALID_HANDLE, 1), ResultInvalidHandle, "SetDout invalid handle");
  CheckEqual(SetDoutDefault(TOLVAR_INVALID_HANDLE, 1), ResultInvalidHandle,
             "SetDoutDefault invalid handle");
  CheckEqual(GetDout(TOLVAR_INVALID_HANDLE, &byte), ResultInvalidHandle, "GetDout invalid handle");
  CheckEqual(GetDin(0, &word), ResultInvalidHandle, "GetDin null handle");
  CheckEqual(GetCounter(TOLVAR_INVALID_HANDLE, 0, &count), ResultInvalidHandle,
             "GetCounter invalid handle");
  CheckEqual(SetCounter(TOLVAR_INVALID_HANDLE, 0, CounterReset), ResultInvalidHandle,
             "SetCounter invalid handle");
  CheckEqual(GetFwVersion(TOLVAR_INVALID_HANDLE, version, detail), ResultInvalidHandle,
             "GetFwVersion invalid handle");
  CheckEqual(UpdateFw(TOLVAR_INVALID_HANDLE), ResultInvalidHandle, "UpdateFw invalid handle");
  CloseRudo(TOLVAR_INVALID_HANDLE);
}

void __cdecl ProbeMain(void) {
  const long want = LastHexWord(GetCommandLineA());
  TolvarHandle board;
  uint16_t inputs = 0;
  int round;
  Check(want >= 0, "expected inputs given", want, 0);
  CheckEveryExportBound();
  /* Twice round: a caller-cleans (cdecl) mismatch would show as a wrong result or a crash. */
  for (round = 0; round < 2; ++round) {
    SetLastError(0);
    board = OpenRudo(1);
    Check(board != TOLVAR_INVALID_HANDLE && board != 0, "OpenRudo(1)", (long)GetLastError(), 0);
    if (board == TOLVAR_INVALID_HANDLE || board == 0) break;
    CheckEqual(GetDin(board, &inputs), ResultOk, "GetDin");
    CheckEqual(inputs, want, "GetDin value");
    CheckEqual(GetDin(board, 0), ResultInvalidArgument, "GetDin without an output");
    CloseRudo(board);
  }
  Print(failures == 0 ? "probe passed\r\n" : "probe failed\r\n");
  ExitProcess(failures);
}
