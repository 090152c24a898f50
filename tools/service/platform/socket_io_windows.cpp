// SPDX-License-Identifier: MIT
#include <winsock2.h>
// before windows.h, which would bring the older winsock.h
#include <windows.h>

#include <mutex>

#include "socket_io.h"
#include "tool_platform.h"

namespace netio {

namespace {

// Sockets are made without inheritance, so a program the service starts never holds one.
Socket NotInherited(Socket socket) {
  if (socket != NoSocket)
    SetHandleInformation(reinterpret_cast<HANDLE>(socket), HANDLE_FLAG_INHERIT, 0);
  return socket;
}

}  // namespace

bool StartSockets(std::string& error) {
  static std::once_flag once;
  static int started = -1;
  std::call_once(once, [] {
    WSADATA data{};
    started = WSAStartup(MAKEWORD(2, 2), &data);
  });
  if (started != 0) {
    error = "Winsock did not start: " + ErrorText(started);
    return false;
  }
  return true;
}

Socket OpenStream(int family) {
  const Socket made = NotInherited(socket(family, SOCK_STREAM, IPPROTO_TCP));
  if (made != NoSocket && !SetNonBlocking(made)) {
    const int cause = WSAGetLastError();
    closesocket(made);
    WSASetLastError(cause);
    return NoSocket;
  }
  return made;
}

Socket AcceptFrom(Socket listening, sockaddr_storage* peer) {
  int size = sizeof(sockaddr_storage);
  const Socket made = NotInherited(
      accept(listening, reinterpret_cast<sockaddr*>(peer), peer == nullptr ? nullptr : &size));
  // An accepted socket takes the listening one's mode on Windows; set again all the same.
  if (made != NoSocket && !SetNonBlocking(made)) {
    closesocket(made);
    return NoSocket;
  }
  return made;
}

void Close(Socket socket) {
  if (socket != NoSocket) closesocket(socket);
}

bool SetNonBlocking(Socket socket) {
  u_long on = 1;
  return ioctlsocket(socket, FIONBIO, &on) == 0;
}

bool SetOption(Socket socket, int level, int name, int value) {
  return setsockopt(socket, level, name, reinterpret_cast<const char*>(&value), sizeof value) == 0;
}

void ShutdownWrite(Socket socket) { shutdown(socket, SD_SEND); }

bool FitsSelect(Socket) { return true; }

Size Send(Socket socket, const void* bytes, std::size_t size) {
  const int most = size > 0x40000000 ? 0x40000000 : static_cast<int>(size);
  return send(socket, static_cast<const char*>(bytes), most, 0);
}

Size Receive(Socket socket, void* bytes, std::size_t size) {
  const int most = size > 0x40000000 ? 0x40000000 : static_cast<int>(size);
  return recv(socket, static_cast<char*>(bytes), most, 0);
}

int Poll(pollfd* entries, std::size_t count, int milliseconds) {
  return WSAPoll(entries, static_cast<ULONG>(count), milliseconds);
}

int LastError() { return WSAGetLastError(); }
bool WouldBlock(int error) { return error == WSAEWOULDBLOCK; }
bool Interrupted(int error) { return error == WSAEINTR; }
bool AccessDenied(int error) { return error == WSAEACCES; }

std::string ErrorText(int error) { return toolplatform::OpenErrorText(error); }

WakeSignal::~WakeSignal() { Close(); }

// Winsock polls sockets only: a datagram socket on loopback that sends to itself.
bool WakeSignal::Open(std::string& error) {
  socket_ = NotInherited(socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int size = sizeof address;
  if (socket_ == NoSocket || !SetNonBlocking(socket_) ||
      bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &size) != 0 ||
      connect(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    error = "wake-up socket: " + ErrorText(WSAGetLastError());
    Close();
    return false;
  }
  return true;
}

void WakeSignal::Close() {
  if (socket_ != NoSocket) closesocket(socket_);
  socket_ = NoSocket;
}

void WakeSignal::Raise() {
  const char one = 1;
  send(socket_, &one, 1, 0);  // a full buffer is awake already
}

void WakeSignal::Drain() {
  char bytes[64];
  for (int i = 0; i < 64 && recv(socket_, bytes, sizeof bytes, 0) > 0; ++i) {
  }
}

}  // namespace netio
