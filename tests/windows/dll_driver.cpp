// SPDX-License-Identifier: MIT
// Loads TOLVAR.dll or TOLVAR_32.dll by name, as an application does, and drives every export
// against the simulated boards the harness set up. Prints one line per check; the exit status
// is the number of failed checks.
//
//   dll_driver DLL both INPUTS1 COUNT1     units 1 and 2 present; unit 1's inputs and counter 1
//   dll_driver DLL absent UNIT             that unit is not present
//   dll_driver DLL held UNIT               that unit stops taking data when told: the driver
//                                          prints "wait NAME" and reads a line on its standard
//                                          input once the harness has done NAME (hold, release)
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <initializer_list>

#include "TOLVAR.h"
#include "check_lines.h"

namespace {

using checklines::Check;
using checklines::CheckEqual;
using checklines::failures;

struct Exports {
  decltype(&OpenRudo) openRudo;
  decltype(&CloseRudo) closeRudo;
  decltype(&SetDout) setDout;
  decltype(&SetDoutDefault) setDoutDefault;
  decltype(&GetDout) getDout;
  decltype(&GetDin) getDin;
  decltype(&GetCounter) getCounter;
  decltype(&SetCounter) setCounter;
  decltype(&GetFwVersion) getFwVersion;
  decltype(&UpdateFw) updateFw;
};

template <typename F>
bool Resolve(HMODULE module, const char* name, F& function) {
  function = reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(module, name)));
  Check(function != nullptr, name);
  return function != nullptr;
}

bool Load(const wchar_t* name, Exports& e) {
  HMODULE module = LoadLibraryW(name);
  Check(module != nullptr, "LoadLibrary by name", static_cast<long>(GetLastError()), 0);
  if (module == nullptr) return false;
  return Resolve(module, "OpenRudo", e.openRudo) & Resolve(module, "CloseRudo", e.closeRudo) &
         Resolve(module, "SetDout", e.setDout) &
         Resolve(module, "SetDoutDefault", e.setDoutDefault) &
         Resolve(module, "GetDout", e.getDout) & Resolve(module, "GetDin", e.getDin) &
         Resolve(module, "GetCounter", e.getCounter) & Resolve(module, "SetCounter", e.setCounter) &
         Resolve(module, "GetFwVersion", e.getFwVersion) & Resolve(module, "UpdateFw", e.updateFw);
}

void CheckVersionResource(const wchar_t* name) {
  wchar_t path[MAX_PATH];
  HMODULE module = GetModuleHandleW(name);
  DWORD length = module == nullptr ? 0 : GetModuleFileNameW(module, path, MAX_PATH);
  DWORD ignored = 0;
  DWORD size = length == 0 ? 0 : GetFileVersionInfoSizeW(path, &ignored);
  Check(size != 0, "version resource present");
  if (size == 0) return;
  void* data = std::malloc(size);
  VS_FIXEDFILEINFO* info = nullptr;
  UINT infoLength = 0;
  const bool read = GetFileVersionInfoW(path, 0, size, data) &&
                    VerQueryValueW(data, L"\\", reinterpret_cast<void**>(&info), &infoLength) &&
                    info != nullptr;
  Check(read, "version resource readable");
  if (read) {
    CheckEqual(static_cast<long>(info->dwFileVersionMS), 0x00010001, "file version 1.1");
    CheckEqual(static_cast<long>(info->dwFileVersionLS), 0, "file version .0.0");
    CheckEqual(static_cast<long>(info->dwProductVersionMS), 0x00010001, "product version 1.1");
    CheckEqual(static_cast<long>(info->dwProductVersionLS), 0, "product version .0.0");
  }
  std::free(data);
}

void CheckInvalidHandles(const Exports& e) {
  uint8_t byte = 0;
  uint16_t word = 0;
  int32_t count = 0;
  wchar_t version[TOLVAR_VERSION_CAPACITY];
  wchar_t detail[TOLVAR_VERSION_CAPACITY];
  for (HANDLE h : {static_cast<HANDLE>(nullptr), INVALID_HANDLE_VALUE}) {
    CheckEqual(e.setDout(h, 1), ResultInvalidHandle, "SetDout invalid handle");
    CheckEqual(e.setDoutDefault(h, 1), ResultInvalidHandle, "SetDoutDefault invalid handle");
    CheckEqual(e.getDout(h, &byte), ResultInvalidHandle, "GetDout invalid handle");
    CheckEqual(e.getDin(h, &word), ResultInvalidHandle, "GetDin invalid handle");
    CheckEqual(e.getCounter(h, 0, &count), ResultInvalidHandle, "GetCounter invalid handle");
    CheckEqual(e.setCounter(h, 0, CounterReset), ResultInvalidHandle, "SetCounter invalid handle");
    CheckEqual(e.getFwVersion(h, version, detail), ResultInvalidHandle,
               "GetFwVersion invalid handle");
    CheckEqual(e.updateFw(h), ResultInvalidHandle, "UpdateFw invalid handle");
    e.closeRudo(h);
  }
  SetLastError(1234);
  const DWORD start = GetTickCount();
  Check(e.openRudo(3) == INVALID_HANDLE_VALUE, "OpenRudo(3) refused");
  CheckEqual(static_cast<long>(GetLastError()), 1234, "OpenRudo(3) leaves the last error");
  Check(GetTickCount() - start < 50, "OpenRudo(3) refused at once");
}

void DriveBothUnits(const Exports& e, long inputs1, long count1) {
  HANDLE unit1 = e.openRudo(1);
  HANDLE unit2 = e.openRudo(2);
  Check(unit1 != INVALID_HANDLE_VALUE, "OpenRudo(1)", static_cast<long>(GetLastError()));
  Check(unit2 != INVALID_HANDLE_VALUE, "OpenRudo(2)", static_cast<long>(GetLastError()));
  if (unit1 == INVALID_HANDLE_VALUE || unit2 == INVALID_HANDLE_VALUE) return;

  uint8_t byte = 0;
  CheckEqual(e.setDout(unit1, 0xA5), ResultOk, "SetDout");
  CheckEqual(e.getDout(unit1, &byte), ResultOk, "GetDout");
  CheckEqual(byte, 0xA5, "GetDout value");
  CheckEqual(e.getDout(unit2, &byte), ResultOk, "GetDout unit 2");
  CheckEqual(byte, 0x00, "GetDout unit 2 value");
  CheckEqual(e.setDoutDefault(unit1, 0x0F), ResultOk, "SetDoutDefault");

  uint16_t word = 0;
  CheckEqual(e.getDin(unit1, &word), ResultOk, "GetDin");
  CheckEqual(word, inputs1, "GetDin value");

  int32_t count = -1;
  CheckEqual(e.getCounter(unit1, 1, &count), ResultOk, "GetCounter");
  CheckEqual(count, count1, "GetCounter value");
  for (int32_t action = CounterReset; action <= CounterDebounceDisable; ++action) {
    CheckEqual(e.setCounter(unit1, 0, action), ResultOk, "SetCounter action");
  }
  CheckEqual(e.setCounter(unit1, 1, CounterReset), ResultOk, "SetCounter reset counter 1");
  CheckEqual(e.getCounter(unit1, 1, &count), ResultOk, "GetCounter after reset");
  CheckEqual(count, 0, "GetCounter after reset value");
  CheckEqual(e.setCounter(unit1, 2, CounterReset), ResultInvalidArgument, "SetCounter counter 2");

  wchar_t version[TOLVAR_VERSION_CAPACITY];
  wchar_t detail[TOLVAR_VERSION_CAPACITY];
  CheckEqual(e.getFwVersion(unit1, version, detail), ResultOk, "GetFwVersion");
  Check(std::wcscmp(version, L"1.1.0") == 0, "GetFwVersion version field");
  Check(std::wcscmp(detail, L"2026-12-18") == 0, "GetFwVersion detail field");
  CheckEqual(e.updateFw(unit1), ResultOk, "UpdateFw");

  e.closeRudo(unit1);
  CheckEqual(e.setDout(unit2, 1), ResultCommError, "unit 2 after closing unit 1 (shared buffers)");
  e.closeRudo(unit2);
  HANDLE again = e.openRudo(1);
  Check(again != INVALID_HANDLE_VALUE, "OpenRudo(1) again after CloseRudo");
  CheckEqual(e.getDout(again, &byte), ResultOk, "GetDout after reopening");
  e.closeRudo(again);
}

// Tells the harness what to do next and waits until it says it is done.
bool WaitForHarness(const char* step) {
  std::printf("wait %s\n", step);
  std::fflush(stdout);
  char line[64];
  return std::fgets(line, sizeof line, stdin) != nullptr;
}

// A board that stops taking data costs one write time-out: the port's time-outs leave reads
// without any and bound the write, the export fails with ResultCommError in bounded time, the
// lock is free right after, and the handle works again once the board takes data.
void DriveHeldUnit(const Exports& e, int32_t unit) {
  HANDLE h = e.openRudo(unit);
  Check(h != INVALID_HANDLE_VALUE, "OpenRudo", static_cast<long>(GetLastError()));
  if (h == INVALID_HANDLE_VALUE) return;
  COMMTIMEOUTS t{};
  Check(GetCommTimeouts(h, &t) != 0, "GetCommTimeouts", static_cast<long>(GetLastError()));
  CheckEqual(static_cast<long>(t.ReadIntervalTimeout | t.ReadTotalTimeoutMultiplier |
                               t.ReadTotalTimeoutConstant),
             0, "no read time-outs");
  CheckEqual(static_cast<long>(t.WriteTotalTimeoutMultiplier), 0, "write time-out per byte");
  CheckEqual(static_cast<long>(t.WriteTotalTimeoutConstant), 500, "write time-out constant");
  uint8_t byte = 0;
  CheckEqual(e.setDout(h, 0x3C), ResultOk, "SetDout before the hold");
  if (!WaitForHarness("hold")) return;
  const DWORD start = GetTickCount();
  CheckEqual(e.setDout(h, 0x5A), ResultCommError, "SetDout while the board takes no data");
  const DWORD took = GetTickCount() - start;
  std::printf("held SetDout returned after %lu ms\n", static_cast<unsigned long>(took));
  Check(took < 5000, "held SetDout within 5 s", static_cast<long>(took), 5000);
  // The port's own write gives up at its time-out too, whichever way it reports it.
  DWORD written = 0;
  const DWORD writeStart = GetTickCount();
  const BOOL wrote = WriteFile(h, "AT\r", 3, &written, nullptr);
  const DWORD writeTook = GetTickCount() - writeStart;
  std::printf("held WriteFile: result %d, last error %lu, %lu of 3 bytes, %lu ms\n", wrote,
              static_cast<unsigned long>(GetLastError()), static_cast<unsigned long>(written),
              static_cast<unsigned long>(writeTook));
  Check(!wrote || written < 3, "held WriteFile does not complete");
  Check(writeTook < 5000, "held WriteFile within 5 s", static_cast<long>(writeTook), 5000);
  // The lock was let go: the next call gets it, and fails on the write in its turn.
  CheckEqual(e.getDout(h, &byte), ResultCommError, "GetDout right after, still held");
  if (!WaitForHarness("release")) return;
  CheckEqual(e.setDout(h, 0x66), ResultOk, "SetDout once the board takes data again");
  CheckEqual(e.getDout(h, &byte), ResultOk, "GetDout once the board takes data again");
  CheckEqual(byte, 0x66, "GetDout value after the hold");
  e.closeRudo(h);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 3) {
    std::fprintf(stderr,
                 "usage: dll_driver DLL both INPUTS1 COUNT1 | dll_driver DLL absent UNIT | "
                 "dll_driver DLL held UNIT\n");
    return 100;
  }
  Exports e{};
  if (!Load(argv[1], e)) return failures;
  CheckVersionResource(argv[1]);
  CheckInvalidHandles(e);
  if (std::wcscmp(argv[2], L"both") == 0 && argc == 5) {
    DriveBothUnits(e, std::wcstol(argv[3], nullptr, 0), std::wcstol(argv[4], nullptr, 0));
  } else if (std::wcscmp(argv[2], L"absent") == 0 && argc == 4) {
    SetLastError(0);
    LARGE_INTEGER frequency, start, end;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&start);
    HANDLE h = e.openRudo(static_cast<int32_t>(std::wcstol(argv[3], nullptr, 0)));
    QueryPerformanceCounter(&end);
    const long took =
        static_cast<long>((end.QuadPart - start.QuadPart) * 1000 / frequency.QuadPart);
    std::printf("OpenRudo of an absent unit returned after %ld ms\n", took);
    Check(h == INVALID_HANDLE_VALUE, "OpenRudo of an absent unit fails");
    // A hundred attempts, each ending in a wait of at least 1 ms.
    Check(took >= 100, "OpenRudo of an absent unit lasts at least 100 ms", took, 100);
    CheckEqual(static_cast<long>(GetLastError()), ERROR_FILE_NOT_FOUND,
               "last error FILE_NOT_FOUND");
  } else if (std::wcscmp(argv[2], L"held") == 0 && argc == 4) {
    DriveHeldUnit(e, static_cast<int32_t>(std::wcstol(argv[3], nullptr, 0)));
  } else {
    std::fprintf(stderr, "dll_driver: bad arguments\n");
    return 100;
  }
  std::printf("%d failed\n", failures);
  return failures;
}
