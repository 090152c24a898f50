// SPDX-License-Identifier: MIT
// The log's file on Windows (service_log_windows.cpp): a service has no console to write to.
#pragma once

#include <string>

namespace tolvard {

// From here on every line also goes to the end of the file at path. False with error.
bool SetLogFile(const std::string& path, std::string& error);

}  // namespace tolvard
