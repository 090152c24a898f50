#include "control_socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

constexpr int kSendUsage = 2;
constexpr int kSendFailed = 1;
constexpr int kSendTimeoutMs = 10000;

bool SockAddress(const std::string& path, sockaddr_un& address) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size());
  return true;
}

}  // namespace

// send: one control line to a running simulator, its reply printed; exit 0 on "ok".
int SendControlLine(const std::string& path, const std::string& line) {
  sockaddr_un address;
  if (!SockAddress(path, address)) {
    std::fprintf(stderr, "tolvar-boardsim: bad socket path %s\n", path.c_str());
    return kSendUsage;
  }
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    std::fprintf(stderr, "tolvar-boardsim: cannot reach %s: %s\n", path.c_str(), std::strerror(errno));
    if (fd >= 0) close(fd);
    return kSendFailed;
  }
  const std::string request = line + "\n";
  std::string reply;
  bool sent = write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size());
  while (sent && reply.find('\n') == std::string::npos && reply.size() < 64 * 1024) {
    pollfd ready{fd, POLLIN, 0};
    if (poll(&ready, 1, kSendTimeoutMs) <= 0) break;
    char bytes[512];
    const ssize_t n = read(fd, bytes, sizeof bytes);
    if (n <= 0) break;
    reply.append(bytes, static_cast<std::size_t>(n));
  }
  close(fd);
  if (reply.empty()) {
    std::fprintf(stderr, "tolvar-boardsim: no reply from %s\n", path.c_str());
    return kSendFailed;
  }
  std::fputs(reply.c_str(), stdout);
  return reply.compare(0, 2, "ok") == 0 ? 0 : kSendFailed;
}


int ListenOn(const std::string& path, std::string& error) {
  sockaddr_un address;
  const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  unlink(path.c_str());
  if (!SockAddress(path, address) || listener < 0 ||
      bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener, 8) != 0) {
    error = "cannot listen on " + path + ": " + std::strerror(errno);
    if (listener >= 0) close(listener);
    return -1;
  }
  return listener;
}
