// SPDX-License-Identifier: MIT
// The library's entry and exit: initialise SessionLock on attach, delete it on detach.
// No port is opened or closed and no buffer allocated or freed here.
#include "session.h"

#ifdef _WIN32

extern "C" BOOL WINAPI DllMain(HINSTANCE /*instance*/, DWORD reason, LPVOID /*reserved*/) {
  if (reason == DLL_PROCESS_ATTACH) {
    AttachSession();
  } else if (reason == DLL_PROCESS_DETACH) {
    DetachSession();
  }
  return TRUE;
}

#else

__attribute__((constructor)) static void LoadTolvar() { AttachSession(); }
__attribute__((destructor)) static void UnloadTolvar() { DetachSession(); }

#endif
