// SPDX-License-Identifier: MIT
// The simulator's control socket: a Unix stream socket at a path of the file system.
#pragma once

#include <sys/stat.h>

#include <string>

// The listening socket, created mode 0600 whatever the umask. Open takes the path only when
// nothing is there or when what is there is a stale socket (one nobody answers on); anything
// else (a file, a directory, a link, a socket a live simulator listens on) is left alone and
// refused with a message that says what to do.
class ControlListener {
 public:
  ControlListener() = default;
  ~ControlListener() { Close(); }
  ControlListener(const ControlListener&) = delete;
  ControlListener& operator=(const ControlListener&) = delete;

  bool Open(const std::string& path, std::string& error);
  int Fd() const { return fd_; }
  // Stops listening and removes the socket file, but only while it is still the one Open
  // made: a socket someone else made there since is left in place.
  void Close();

 private:
  int fd_ = -1;
  std::string path_;
  struct stat made_ {};  // the socket file as bound
};

// True when the peer of a connected control socket may drive the boards: it runs as the
// simulator's own user, or as root (who may do anything to this user's processes anyway).
bool PeerMayControl(int fd, uid_t& peerUid);

// Sends line to the simulator listening at path and prints its reply: 0 when it was "ok",
// 1 when it was refused or did not come, 2 when path cannot be a socket address. Nothing is
// sent, and 1 returned, unless both the socket file and the program listening on it belong to
// this user or root.
int SendControlLine(const std::string& path, const std::string& line);
