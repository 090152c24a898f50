// SPDX-License-Identifier: MIT
// The local API on a Unix socket: anyone who can reach the directory may connect; the peer's
// credentials (the service's own user, root, and members of the configured group) decide who
// is served, so another user gets an answer saying why rather than a bare refusal.
#include <errno.h>
#include <grp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "local_endpoint.h"

namespace tolvard {

namespace {

constexpr std::size_t MostGroups = 1024;  // supplementary groups of a peer looked at

bool SameFile(const std::string& path, dev_t device, ino_t inode) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 && st.st_dev == device && st.st_ino == inode;
}

class EventWaker : public LocalWaker {
 public:
  EventWaker() : fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  ~EventWaker() override {
    if (fd_ >= 0) close(fd_);
  }
  void Wake() override {
    const uint64_t one = 1;
    (void)!write(fd_, &one, sizeof one);
  }
  int Fd() const { return fd_; }

 private:
  const int fd_;
};

class SocketEndpoint : public LocalEndpoint {
 public:
  explicit SocketEndpoint(const LocalSettings& settings) : settings_(settings) {}
  ~SocketEndpoint() override { Close(); }

  bool Open(std::string& error) override;
  const std::string& Where() const override { return path_; }
  std::shared_ptr<LocalWaker> Waker() override { return waker_; }
  bool Wait(std::vector<LocalWatch>& watches, int milliseconds, bool& acceptable, bool& woken,
            std::string& error) override;
  LocalConnection Accept(std::string& who, bool& admitted) override;
  std::string Served() const override {
    return "user " + std::to_string(geteuid()) +
           (hasGroup_ ? ", root and members of group " + settings_.group : " and root");
  }
  long Send(LocalConnection connection, const char* bytes, std::size_t size, LocalIo& io) override {
    const ssize_t n = send(static_cast<int>(connection), bytes, size, MSG_NOSIGNAL);
    io = n >= 0                                                      ? LocalIo::Done
         : errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? LocalIo::Later
                                                                     : LocalIo::Gone;
    return n;
  }
  long Receive(LocalConnection connection, char* bytes, std::size_t size, LocalIo& io) override {
    const ssize_t n = recv(static_cast<int>(connection), bytes, size, 0);
    io = n >= 0                                                      ? LocalIo::Done
         : errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? LocalIo::Later
                                                                     : LocalIo::Gone;
    return n;
  }
  // What the client sent is read first (a little of it), since closing on unread bytes resets
  // the connection, and the client might then lose the line.
  void SayAndClose(LocalConnection connection, const std::string& line) override {
    const int fd = static_cast<int>(connection);
    (void)!send(fd, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    char unread[4096];
    for (int i = 0; i < 16 && recv(fd, unread, sizeof unread, MSG_DONTWAIT) > 0; ++i) {
    }
    close(fd);
  }
  void CloseConnection(LocalConnection connection) override { close(static_cast<int>(connection)); }
  void Close() override;

 private:
  bool Admitted(int fd, std::string& who);

  const LocalSettings settings_;
  std::string path_;
  ino_t socketInode_ = 0;
  dev_t socketDevice_ = 0;
  int listenFd_ = -1;
  bool hasGroup_ = false;
  gid_t group_ = 0;
  std::shared_ptr<EventWaker> waker_;
  std::vector<pollfd> fds_;
};

bool SocketEndpoint::Open(std::string& error) {
  path_ = SocketPath(settings_);
  if (!settings_.group.empty()) {
    std::vector<char> buffer(16384);
    group gr{};
    group* found = nullptr;
    if (getgrnam_r(settings_.group.c_str(), &gr, buffer.data(), buffer.size(), &found) != 0 ||
        found == nullptr) {
      error = "group " + settings_.group + " does not exist";
      return false;
    }
    hasGroup_ = true;
    group_ = found->gr_gid;
  }
  sockaddr_un address{};
  if (path_.size() >= sizeof address.sun_path) {
    error = path_ + ": a socket's path may hold at most " +
            std::to_string(sizeof address.sun_path - 1) + " bytes";
    return false;
  }
  const std::string directory = path_.substr(0, path_.rfind('/'));
  if (!directory.empty() && mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
    error = directory + ": " + std::strerror(errno);
    return false;
  }
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);

  struct stat st {};
  if (lstat(path_.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      error = path_ + " is there and is not a socket; not replaced";
      return false;
    }
    const int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool live =
        probe >= 0 && connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (probe >= 0) close(probe);
    if (live) {
      error = path_ + ": another service is serving there";
      return false;
    }
    unlink(path_.c_str());  // left by a service that was killed
  }
  listenFd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0 ||
      bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      lstat(path_.c_str(), &st) != 0 || chmod(path_.c_str(), 0666) != 0 ||
      listen(listenFd_, 64) != 0) {
    error = path_ + ": " + std::strerror(errno);
    if (listenFd_ >= 0) close(listenFd_);
    listenFd_ = -1;
    return false;
  }
  socketDevice_ = st.st_dev;
  socketInode_ = st.st_ino;
  waker_ = std::make_shared<EventWaker>();
  if (waker_->Fd() < 0) {
    error = std::string("eventfd: ") + std::strerror(errno);
    Close();
    return false;
  }
  return true;
}

void SocketEndpoint::Close() {
  if (listenFd_ < 0) return;
  close(listenFd_);
  listenFd_ = -1;
  // Removed only while it is still this service's: a successor may have taken the name.
  if (SameFile(path_, socketDevice_, socketInode_)) unlink(path_.c_str());
}

bool SocketEndpoint::Wait(std::vector<LocalWatch>& watches, int milliseconds, bool& acceptable,
                          bool& woken, std::string& error) {
  fds_.clear();
  fds_.push_back({waker_->Fd(), POLLIN, 0});
  fds_.push_back({listenFd_, POLLIN, 0});
  for (const LocalWatch& watch : watches) {
    const short events =
        static_cast<short>((watch.read ? POLLIN : 0) | (watch.write ? POLLOUT : 0));
    // A client that has hung up and is owed nothing to write yet is left out: its hang-up
    // would wake the poll at once, again and again, until its answers come.
    fds_.push_back({events == 0 ? -1 : static_cast<int>(watch.connection), events, 0});
  }
  const int ready = poll(fds_.data(), fds_.size(), milliseconds);
  if (ready < 0 && errno != EINTR) {
    error = std::string("poll: ") + std::strerror(errno);
    return false;
  }
  woken = fds_[0].revents != 0;
  if (woken) {
    uint64_t count = 0;
    (void)!read(waker_->Fd(), &count, sizeof count);
  }
  acceptable = fds_[1].revents != 0;
  for (std::size_t i = 0; i < watches.size(); ++i) {
    const short revents = fds_[i + 2].revents;
    LocalWatch& watch = watches[i];
    // A hang-up with nothing left to read is the client's end, which Receive reports.
    watch.readable = (revents & POLLIN) != 0 || ((revents & POLLHUP) != 0 && watch.read);
    watch.writable = (revents & POLLOUT) != 0;
    watch.failed = (revents & (POLLERR | POLLNVAL)) != 0;
  }
  return true;
}

bool SocketEndpoint::Admitted(int fd, std::string& who) {
  ucred peer{};
  socklen_t length = sizeof peer;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) return false;
  who = "uid " + std::to_string(peer.uid) + " pid " + std::to_string(peer.pid);
  if (peer.uid == geteuid() || peer.uid == 0) return true;
  if (!hasGroup_) return false;
  if (peer.gid == group_) return true;
  std::vector<gid_t> groups(MostGroups);
  socklen_t size = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
  if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &size) != 0) return false;
  groups.resize(size / sizeof(gid_t));
  return std::find(groups.begin(), groups.end(), group_) != groups.end();
}

LocalConnection SocketEndpoint::Accept(std::string& who, bool& admitted) {
  const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) return NoConnection;
  admitted = Admitted(fd, who);
  return fd;
}

}  // namespace

std::unique_ptr<LocalEndpoint> MakeLocalEndpoint(const LocalSettings& settings) {
  return std::make_unique<SocketEndpoint>(settings);
}

}  // namespace tolvard
