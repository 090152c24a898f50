// SPDX-License-Identifier: MIT
// What tolvar-mqtt is told to do: a small configuration file, then the command line over it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tool_options.h"
#include "unit_text.h"

struct BridgeOptions {
  std::string host = "localhost";
  int port = 1883;
  std::string clientId;      // empty: tolvar-mqtt-<hostname>
  std::string prefix;        // empty: tolvar/<hostname>
  std::string username;      // empty: none
  std::string passwordFile;  // the password is its first line; never taken from the command line
  std::string caFile;        // set: TLS, checking the broker's certificate against this CA
  std::string certFile;      // client certificate and its key, both or neither
  std::string keyFile;
  std::vector<int32_t> units = AllUnits();
  int intervalMs = 50;  // the inputs and counts are read no more often than this
  int keepaliveSeconds = 30;
  int authRetries = 3;  // a broker refusing our credentials is tried this often more
  bool allowUpgrade = false;
  bool answered = false;  // the help or the version was asked for, and printed
};

// A configuration that cannot be used; main reports it as a usage error, with exit status 2.
using OptionsError = tooloptions::UsageError;

// Reads the file named by --config (if any), then applies the rest of the command line over it,
// and checks the whole: throws OptionsError naming the bad option, or the file and its line.
// args are without the program name.
BridgeOptions ReadOptions(const std::vector<std::string>& args);

// Fills clientId and prefix that were left empty from the host's name.
void ApplyHostDefaults(BridgeOptions& options, const std::string& hostname);

// The password: the first line of the file, without its line end. Throws OptionsError when the
// file cannot be read, or is not a private file of the user (see ReadSecretFile).
std::string ReadPasswordFile(const std::string& path);

// Throws OptionsError unless every file the TLS options name can be read.
void CheckTlsFiles(const BridgeOptions& options);
