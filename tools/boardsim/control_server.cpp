// SPDX-License-Identifier: MIT
#include "control_server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>

#include "control_socket.h"

namespace boardsim {
namespace {

constexpr int AcceptsPerTurn = 8;

bool OutOfDescriptors(int error) {
  return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

}  // namespace

ControlServer::~ControlServer() {
  for (Client& client : clients_) close(client.fd);
}

int ControlServer::Prepare(std::vector<pollfd>& fds) {
  int waitMs = -1;
  int listening = listener_;
  if (resting_) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(restUntil_ - Clock::now()).count();
    if (left > 0) {
      listening = -1;
      waitMs = static_cast<int>(left);
    }
  }
  fds.push_back({listening, POLLIN, 0});
  const auto now = Clock::now();
  for (const Client& client : clients_) {
    // Woken in time to close the client once it has been idle for the limit.
    const auto idleLeft =
        std::chrono::duration_cast<std::chrono::milliseconds>(client.lastLine + idleLimit_ - now)
            .count() +
        1;
    const int idleMs = idleLeft <= 0 ? 0 : static_cast<int>(std::min<long long>(idleLeft, INT_MAX));
    if (waitMs < 0 || idleMs < waitMs) waitMs = idleMs;
    short events = client.inputEnded ? 0 : POLLIN;
    if (!client.unread.empty()) events |= POLLOUT;
    fds.push_back({client.fd, events, 0});
  }
  return waitMs;
}

void ControlServer::Serve(const pollfd* ready) {
  std::vector<Client> kept;
  kept.reserve(clients_.size());
  for (std::size_t i = 0; i < clients_.size(); ++i) {
    Client& client = clients_[i];
    if (!ServeClient(client, ready[i + 1].revents)) {
      close(client.fd);
    } else if (Clock::now() - client.lastLine >= idleLimit_) {
      char why[96];
      std::snprintf(why, sizeof why, "error: no complete control line for %g s, closed",
                    static_cast<double>(idleLimit_.count()) / 1000);
      Refuse(client.fd, why);
    } else {
      kept.push_back(std::move(client));
    }
  }
  clients_.swap(kept);
  if (ready[0].fd >= 0 && (ready[0].revents & POLLIN) != 0) AcceptWaiting();
}

bool ControlServer::ServeClient(Client& client, short events) {
  if (events == 0) return true;
  if (!client.inputEnded && (events & (POLLIN | POLLHUP | POLLERR)) != 0) {
    char bytes[ReadChunk];
    const ssize_t n = read(client.fd, bytes, sizeof bytes);
    if (n > 0) {
      client.lines.Feed(bytes, static_cast<std::size_t>(n),
                        [&](const std::string& line, bool overlong) {
                          client.lastLine = Clock::now();
                          client.unread += overlong ? OverlongLineReply() : control_.Execute(line);
                          client.unread += '\n';
                        });
    } else if (n == 0) {
      client.inputEnded = true;
    } else if (errno != EAGAIN && errno != EINTR) {
      return false;
    }
  }
  if (!Flush(client)) return false;
  if (client.unread.size() > MaxUnreadReplies) {
    std::fprintf(stderr,
                 "tolvar-boardsim: dropped a control client that left over %zu bytes of "
                 "replies unread\n",
                 MaxUnreadReplies);
    return false;
  }
  return !(client.inputEnded && client.unread.empty());
}

bool ControlServer::Flush(Client& client) {
  while (!client.unread.empty()) {
    const ssize_t n =
        send(client.fd, client.unread.data(), client.unread.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      client.unread.erase(0, static_cast<std::size_t>(n));
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      return true;
    } else {
      return false;  // the client is gone
    }
  }
  return true;
}

void ControlServer::AcceptWaiting() {
  for (int i = 0; i < AcceptsPerTurn; ++i) {
    const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (OutOfDescriptors(errno)) {
        // The connection stays queued; polling the listener now would only spin.
        if (!resting_) {
          std::fprintf(stderr,
                       "tolvar-boardsim: out of descriptors; new control connections wait\n");
        }
        resting_ = true;
        restUntil_ = Clock::now() + std::chrono::milliseconds(RestMs);
      }
      return;
    }
    resting_ = false;
    uid_t peer = 0;
    if (!PeerMayControl(fd, peer)) {
      std::fprintf(stderr, "tolvar-boardsim: refused a control connection of uid %ld\n",
                   static_cast<long>(peer));
      Refuse(fd, "error: this simulator takes control lines from user " +
                     std::to_string(geteuid()) + " only");
    } else if (clients_.size() >= MaxClients) {
      Refuse(fd, "error: too many control clients (at most " + std::to_string(MaxClients) +
                     " at once)");
    } else {
      Client client;
      client.fd = fd;
      client.lastLine = Clock::now();
      clients_.push_back(std::move(client));
    }
  }
}

void ControlServer::Refuse(int fd, const std::string& why) {
  const std::string line = why + "\n";
  (void)!send(fd, line.data(), line.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  close(fd);
}

}  // namespace boardsim
