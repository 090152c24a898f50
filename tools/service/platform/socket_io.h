// SPDX-License-Identifier: MIT
// The network front-ends' sockets on either system: the few calls whose form differs between
// BSD sockets and Winsock (closing, non-blocking mode, the error code, poll, a wake-up), with
// one source file per platform (socket_io_posix.cpp, socket_io_windows.cpp). Addresses
// (sockaddr_storage, inet_pton, htons) are the same on both, from the headers below.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>  // gethostname
#endif

#include <cstddef>
#include <string>

namespace netio {

#ifdef _WIN32
using Socket = SOCKET;
using Size = int;  // what send and recv take and give
#else
using Socket = int;
using Size = long;
#endif
constexpr Socket NoSocket = static_cast<Socket>(-1);

// Starts the system's sockets once per process (Winsock); false with error saying why.
bool StartSockets(std::string& error);

// A stream socket of family, non-blocking and not inherited by programs started later.
Socket OpenStream(int family);
// The next connection waiting on listening, non-blocking and not inherited, with its peer's
// address when peer is given; NoSocket when none is waiting (or on failure).
Socket AcceptFrom(Socket listening, sockaddr_storage* peer);
void Close(Socket socket);
bool SetNonBlocking(Socket socket);
// An integer socket option.
bool SetOption(Socket socket, int level, int name, int value);
void ShutdownWrite(Socket socket);
// Whether select() can wait on the socket (cpp-httplib waits with it): below FD_SETSIZE on
// POSIX; any socket on Windows, whose select takes a list of sockets.
bool FitsSelect(Socket socket);

// As send and recv, never raising a signal; -1 with LastError() on failure.
Size Send(Socket socket, const void* bytes, std::size_t size);
Size Receive(Socket socket, void* bytes, std::size_t size);
// poll over sockets; entries whose socket is NoSocket are skipped.
int Poll(pollfd* entries, std::size_t count, int milliseconds);

// The error code of the last failed socket call of this thread, and what it means.
int LastError();
bool WouldBlock(int error);   // nothing to read, or no room to write, now
bool Interrupted(int error);  // a signal came: try again
bool AccessDenied(int error);
std::string ErrorText(int error);

// A socket that becomes readable when raised, from any thread: wakes a thread waiting in
// Poll on it. It stays readable until drained.
class WakeSignal {
 public:
  WakeSignal() = default;
  ~WakeSignal();
  WakeSignal(const WakeSignal&) = delete;
  WakeSignal& operator=(const WakeSignal&) = delete;

  bool Open(std::string& error);
  void Close();
  bool IsOpen() const { return socket_ != NoSocket; }
  Socket Readable() const { return socket_; }
  void Raise();
  void Drain();

 private:
  Socket socket_ = NoSocket;
};

}  // namespace netio
