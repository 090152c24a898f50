// SPDX-License-Identifier: MIT
#include <errno.h>
#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/select.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "socket_io.h"

namespace netio {

bool StartSockets(std::string&) { return true; }

Socket OpenStream(int family) {
  return socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
}

Socket AcceptFrom(Socket listening, sockaddr_storage* peer) {
  socklen_t size = sizeof(sockaddr_storage);
  return accept4(listening, reinterpret_cast<sockaddr*>(peer), peer == nullptr ? nullptr : &size,
                 SOCK_NONBLOCK | SOCK_CLOEXEC);
}

void Close(Socket socket) {
  if (socket >= 0) close(socket);
}

bool SetNonBlocking(Socket socket) {
  const int flags = fcntl(socket, F_GETFL);
  return flags >= 0 && fcntl(socket, F_SETFL, flags | O_NONBLOCK) == 0 &&
         fcntl(socket, F_SETFD, FD_CLOEXEC) == 0;
}

bool SetOption(Socket socket, int level, int name, int value) {
  return setsockopt(socket, level, name, &value, sizeof value) == 0;
}

void ShutdownWrite(Socket socket) { shutdown(socket, SHUT_WR); }

bool FitsSelect(Socket socket) { return socket < FD_SETSIZE; }

Size Send(Socket socket, const void* bytes, std::size_t size) {
  return send(socket, bytes, size, MSG_NOSIGNAL);
}

Size Receive(Socket socket, void* bytes, std::size_t size) { return recv(socket, bytes, size, 0); }

int Poll(pollfd* entries, std::size_t count, int milliseconds) {
  return poll(entries, count, milliseconds);
}

int LastError() { return errno; }
bool WouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK; }
bool Interrupted(int error) { return error == EINTR; }
bool AccessDenied(int error) { return error == EACCES; }
std::string ErrorText(int error) { return std::strerror(error); }

WakeSignal::~WakeSignal() { Close(); }

bool WakeSignal::Open(std::string& error) {
  socket_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (socket_ < 0) {
    error = std::string("eventfd: ") + std::strerror(errno);
    return false;
  }
  return true;
}

void WakeSignal::Close() {
  if (socket_ >= 0) close(socket_);
  socket_ = NoSocket;
}

void WakeSignal::Raise() {
  const uint64_t one = 1;
  (void)!write(socket_, &one, sizeof one);
}

void WakeSignal::Drain() {
  uint64_t count = 0;
  (void)!read(socket_, &count, sizeof count);
}

}  // namespace netio
