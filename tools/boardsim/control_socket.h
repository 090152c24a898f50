// The simulator's control socket: a Unix stream socket taking one control line at a time.
#pragma once

#include <string>

// A listening, non-blocking socket at path (an old one there is replaced), or -1 with error.
int ListenOn(const std::string& path, std::string& error);
// Sends line to the simulator listening at path and prints its reply: 0 when it was "ok",
// 1 when it was refused or did not come, 2 when path cannot be a socket address.
int SendControlLine(const std::string& path, const std::string& line);
