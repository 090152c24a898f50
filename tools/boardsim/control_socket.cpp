// SPDX-License-Identifier: MIT
#include "control_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

constexpr int SendUsage = 2;
constexpr int SendFailed = 1;
constexpr int SendTimeoutMs = 10000;
constexpr int ListenBacklog = 32;

bool SockAddress(const std::string& path, sockaddr_un& address) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size());
  return true;
}

enum class Probe { Live, Stale, Unknown };

// Whether a simulator listens on the socket at address. A connection that is refused means
// nobody does; a full backlog means someone does.
Probe ProbeSocket(const sockaddr_un& address, int& reason) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    reason = errno;
    return Probe::Unknown;
  }
  const int result = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  reason = result == 0 ? 0 : errno;
  close(fd);
  if (result == 0 || reason == EAGAIN || reason == EINPROGRESS) return Probe::Live;
  if (reason == ECONNREFUSED) return Probe::Stale;
  return Probe::Unknown;
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Removes the socket at path if it is still the file seen as made.
void UnlinkIfSame(const std::string& path, const struct stat& made) {
  struct stat now {};
  if (lstat(path.c_str(), &now) == 0 && S_ISSOCK(now.st_mode) && SameFile(now, made)) {
    unlink(path.c_str());
  }
}

// Makes path free for a new socket: true when nothing is there, or a stale socket was removed.
bool ClaimPath(const std::string& path, const sockaddr_un& address, std::string& error) {
  struct stat found {};
  if (lstat(path.c_str(), &found) != 0) {
    if (errno == ENOENT) return true;
    error = "cannot use " + path + ": " + std::strerror(errno);
    return false;
  }
  if (!S_ISSOCK(found.st_mode)) {
    error =
        path + " exists and is not a socket; it is left alone: choose another path, or remove it";
    return false;
  }
  int reason = 0;
  switch (ProbeSocket(address, reason)) {
    case Probe::Live:
      error = path + " is in use by a running simulator: stop it first, or choose another path";
      return false;
    case Probe::Unknown:
      error = "cannot tell whether " + path + " is in use (" + std::strerror(reason) +
              "); remove it if nothing listens there, or choose another path";
      return false;
    case Probe::Stale:
      break;
  }
  // Only the stale socket just probed is removed, not one that took its place meanwhile.
  struct stat again {};
  if (lstat(path.c_str(), &again) != 0 || !SameFile(found, again)) {
    error = path + " changed while it was being checked; try again";
    return false;
  }
  if (unlink(path.c_str()) != 0 && errno != ENOENT) {
    error = "cannot remove the stale socket " + path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

// Whether user owner's simulator may be driven from here: one of this user's own, or root's.
bool TrustedOwner(uid_t owner) { return owner == geteuid() || owner == 0; }

// Anyone may bind a socket where the path lies (in /tmp, say) and answer "ok" to every line:
// send refuses a simulator that is not this user's or root's, and says whose it is.
int RefuseStranger(const std::string& path, const char* whose, uid_t owner) {
  std::fprintf(stderr,
               "tolvar-boardsim: not sending to %s: %s uid %u, neither this user (uid %u) nor "
               "root, so it is no simulator of yours; nothing was sent\n",
               path.c_str(), whose, static_cast<unsigned>(owner), static_cast<unsigned>(geteuid()));
  return SendFailed;
}

}  // namespace

bool ControlListener::Open(const std::string& path, std::string& error) {
  Close();
  sockaddr_un address;
  if (!SockAddress(path, address)) {
    error = "control socket path must be 1 to " + std::to_string(sizeof address.sun_path - 1) +
            " bytes long: " + path;
    return false;
  }
  if (!ClaimPath(path, address, error)) return false;
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    error = std::string("cannot create a socket: ") + std::strerror(errno);
    return false;
  }
  // The socket file takes its mode from the umask at bind: owner only, whatever the caller's
  // umask. No other thread runs yet, so nothing else sees the narrowed umask.
  const mode_t previous = umask(0177);
  const int bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  const int bindError = errno;
  umask(previous);
  if (bound != 0) {
    error = bindError == EADDRINUSE
                ? path + " was taken by another process meanwhile; choose another path"
                : "cannot listen on " + path + ": " + std::strerror(bindError);
    close(fd);
    return false;
  }
  // Until listen, another simulator starting on the same path would take this socket for a
  // stale one and replace it: then the path is no longer this one's, and is left alone.
  struct stat made {};
  const bool kept = lstat(path.c_str(), &made) == 0;
  if (kept && listen(fd, ListenBacklog) != 0) {
    error = "cannot listen on " + path + ": " + std::strerror(errno);
    close(fd);
    UnlinkIfSame(path, made);
    return false;
  }
  struct stat listening {};
  if (!kept || lstat(path.c_str(), &listening) != 0 || !SameFile(made, listening)) {
    error = path + " was taken by another process meanwhile; choose another path";
    close(fd);
    return false;
  }
  fd_ = fd;
  path_ = path;
  made_ = made;
  return true;
}

void ControlListener::Close() {
  if (fd_ < 0) return;
  close(fd_);
  fd_ = -1;
  UnlinkIfSame(path_, made_);
}

bool PeerMayControl(int fd, uid_t& peerUid) {
  ucred peer{};
  socklen_t size = sizeof peer;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || size != sizeof peer) {
    peerUid = static_cast<uid_t>(-1);
    return false;
  }
  peerUid = peer.uid;
  return TrustedOwner(peer.uid);
}

// send: one control line to a running simulator, its reply printed; exit 0 on "ok".
int SendControlLine(const std::string& path, const std::string& line) {
  sockaddr_un address;
  if (!SockAddress(path, address)) {
    std::fprintf(stderr, "tolvar-boardsim: bad socket path %s\n", path.c_str());
    return SendUsage;
  }
  // The file is checked first so that a planted socket does not even see a connection; the
  // peer's credentials after connecting settle it, whatever was swapped in meanwhile.
  struct stat found {};
  if (stat(path.c_str(), &found) != 0) {
    std::fprintf(stderr, "tolvar-boardsim: cannot reach %s: %s\n", path.c_str(),
                 std::strerror(errno));
    return SendFailed;
  }
  if (!S_ISSOCK(found.st_mode)) {
    std::fprintf(stderr, "tolvar-boardsim: %s is not a socket, nothing was sent\n", path.c_str());
    return SendFailed;
  }
  if (!TrustedOwner(found.st_uid)) {
    return RefuseStranger(path, "the socket belongs to", found.st_uid);
  }
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    std::fprintf(stderr, "tolvar-boardsim: cannot reach %s: %s\n", path.c_str(),
                 std::strerror(errno));
    if (fd >= 0) close(fd);
    return SendFailed;
  }
  uid_t peerUid = 0;
  if (!PeerMayControl(fd, peerUid)) {
    close(fd);
    if (peerUid == static_cast<uid_t>(-1)) {
      std::fprintf(stderr, "tolvar-boardsim: cannot tell who listens on %s; nothing was sent\n",
                   path.c_str());
      return SendFailed;
    }
    return RefuseStranger(path, "the program listening there runs as", peerUid);
  }
  const std::string request = line + "\n";
  std::string reply;
  // A simulator that refuses the connection may close before the line is taken: its reply
  // still counts, and the write must not end this process with SIGPIPE.
  (void)!send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  while (reply.find('\n') == std::string::npos && reply.size() < 64 * 1024) {
    pollfd ready{fd, POLLIN, 0};
    if (poll(&ready, 1, SendTimeoutMs) <= 0) break;
    char bytes[512];
    const ssize_t n = read(fd, bytes, sizeof bytes);
    if (n <= 0) break;
    reply.append(bytes, static_cast<std::size_t>(n));
  }
  close(fd);
  if (reply.empty()) {
    std::fprintf(stderr, "tolvar-boardsim: no reply from %s\n", path.c_str());
    return SendFailed;
  }
  std::fputs(reply.c_str(), stdout);
  return reply.compare(0, 2, "ok") == 0 ? 0 : SendFailed;
}
