// SPDX-License-Identifier: MIT
// What the system the service runs under asks of it (stop, read the configuration again) and is
// told by it (ready, reloading, stopping): signals and systemd's notification on Linux
// (service_host_posix.cpp); the console's Ctrl+C and close, named events and the service
// control manager on Windows (service_host_windows.cpp).
#pragma once

#include <string>

namespace tolvard::host {

enum class Request { Stop, Reload };

// The system's own verbs on the command line, handled before the service's options: on
// Windows "stop" and "reload" (asking the running tolvard.exe); none on Linux, where signals
// do it. True when argv held one, with the exit status in status.
bool RunVerb(int argc, char** argv, int& status);

// Before any other thread starts: from here on stop and reload requests wait for Next().
// False with error saying why.
bool Prepare(std::string& error);
// Waits for the next request, keeping any watchdog fed meanwhile; why says what asked
// ("SIGTERM", "Ctrl+C", ...).
Request Next(std::string& why);

void Ready();
void Reloading();
void Stopping();
// The boards are closed: the process may end now.
void Stopped();

}  // namespace tolvard::host
