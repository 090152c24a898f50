// SPDX-License-Identifier: MIT
// The local API's transport: where clients connect, who they are, and their bytes, without
// blocking. On Linux a Unix socket whose peers are admitted by their credentials
// (local_endpoint_posix.cpp); on Windows a named pipe whose security descriptor admits SYSTEM,
// Administrators and the configured group (local_endpoint_windows.cpp). The protocol and its
// bounds are LocalApi's, the same on both.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "service_config.h"

namespace tolvard {

using LocalConnection = std::intptr_t;
constexpr LocalConnection NoConnection = -1;

// Wakes the thread waiting in LocalEndpoint::Wait, from any thread, for as long as anybody
// holds it (the endpoint may be gone by then).
class LocalWaker {
 public:
  virtual ~LocalWaker() = default;
  virtual void Wake() = 0;
};

// One connection's interest in a wait, and what came of it.
struct LocalWatch {
  LocalConnection connection = NoConnection;
  bool read = false;
  bool write = false;
  bool readable = false;  // Receive has something to say (bytes, the end, or a failure)
  bool writable = false;
  bool failed = false;
};

// What Send and Receive give besides a count: -1 with one of these.
enum class LocalIo { Done, Later, Gone };

class LocalEndpoint {
 public:
  virtual ~LocalEndpoint() = default;
  // Takes the place (a stale socket left by a killed service is replaced; a live one is not).
  // False with error saying why.
  virtual bool Open(std::string& error) = 0;
  virtual const std::string& Where() const = 0;
  virtual std::shared_ptr<LocalWaker> Waker() = 0;
  // Waits at most milliseconds for the watched connections, a client waiting to be accepted
  // (acceptable), or the waker (woken). False with error when waiting itself failed.
  virtual bool Wait(std::vector<LocalWatch>& watches, int milliseconds, bool& acceptable,
                    bool& woken, std::string& error) = 0;
  // The next client waiting, or NoConnection. who names it for the log; admitted says
  // whether its credentials let it in (refused: the caller says why and closes it).
  virtual LocalConnection Accept(std::string& who, bool& admitted) = 0;
  // Who is served, for a refusal ("user 1000, root and members of group ...").
  virtual std::string Served() const = 0;
  // Bytes taken or given; 0 from Receive is the client's end. -1 with io Later or Gone.
  virtual long Send(LocalConnection connection, const char* bytes, std::size_t size,
                    LocalIo& io) = 0;
  virtual long Receive(LocalConnection connection, char* bytes, std::size_t size, LocalIo& io) = 0;
  // Best effort, for a client about to be closed: one short line, then closed.
  virtual void SayAndClose(LocalConnection connection, const std::string& line) = 0;
  virtual void CloseConnection(LocalConnection connection) = 0;
  // Stops listening; the name is removed if it is still this service's.
  virtual void Close() = 0;
};

std::unique_ptr<LocalEndpoint> MakeLocalEndpoint(const LocalSettings& settings);

}  // namespace tolvard
