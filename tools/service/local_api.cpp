// SPDX-License-Identifier: MIT
#include "local_api.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

#include "history.h"
#include "service_json.h"
#include "service_log.h"
#include "tolvar_version.h"

namespace tolvard {

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr std::size_t ReadChunk = 4096;      // bytes read from a client per round
constexpr std::size_t AcceptsPerRound = 64;  // so a flood of connections cannot starve clients
constexpr std::size_t InboxEvents = 4096;    // unit changes waiting for the serving thread
constexpr std::size_t MostGroups = 1024;     // supplementary groups of a peer looked at

// Best effort, for a client about to be closed: one short line into an empty socket buffer.
// What the client sent is read first (a little of it), since closing on unread bytes resets
// the connection, and the client might then lose the line.
void SayAndClose(int fd, const std::string& line) {
  (void)!send(fd, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  char unread[4096];
  for (int i = 0; i < 16 && recv(fd, unread, sizeof unread, MSG_DONTWAIT) > 0; ++i) {
  }
  close(fd);
}

bool SameFile(const std::string& path, dev_t device, ino_t inode) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 && st.st_dev == device && st.st_ino == inode;
}

}  // namespace

struct LocalApi::Inbox {
  struct Item {
    uint64_t client = 0;  // 0: a unit's change for every subscriber
    std::string line;
    unitwatch::UnitSnapshot snapshot;
  };
  std::mutex mutex;
  int wakeFd = -1;
  bool stop = false;
  std::deque<Item> items;
  std::size_t events = 0;

  ~Inbox() {
    if (wakeFd >= 0) close(wakeFd);
  }
  void Wake() {
    const uint64_t one = 1;
    (void)!write(wakeFd, &one, sizeof one);
  }
  void Answer(uint64_t client, std::string line) {
    {
      std::lock_guard<std::mutex> guard(mutex);
      if (stop) return;
      items.push_back(Item{client, std::move(line), {}});
    }
    Wake();
  }
  void Change(const unitwatch::UnitSnapshot& snapshot) {
    {
      std::lock_guard<std::mutex> guard(mutex);
      if (stop) return;
      // A serving thread this far behind loses the oldest change, never the latest.
      if (events >= InboxEvents) {
        const auto oldest = std::find_if(items.begin(), items.end(),
                                         [](const Item& item) { return item.client == 0; });
        if (oldest != items.end()) {
          items.erase(oldest);
          --events;
        }
      }
      items.push_back(Item{0, {}, snapshot});
      ++events;
    }
    Wake();
  }
};

struct LocalApi::Client {
  uint64_t id = 0;
  int fd = -1;
  std::string who;
  std::string in;
  bool discarding = false;  // the rest of an over-long line, up to its newline
  std::string out;
  Clock::time_point lastLine;
  std::vector<int32_t> subscribed;
  std::size_t pending = 0;  // requests queued with a unit owner, not yet answered
  bool readClosed = false;
  bool dead = false;
};

LocalApi::LocalApi(const ServiceParts& parts, LocalSettings settings)
    : hub_(parts.hub),
      owners_(parts.owners),
      settings_(std::move(settings)),
      allowUpgrade_(parts.allowUpgrade),
      history_(parts.history) {}

LocalApi::~LocalApi() { Stop(); }

bool LocalApi::Start(std::string& error) {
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
      lstat(path_.c_str(), &st) != 0 ||
      // Anyone who can reach the directory may connect; the credentials decide who is served,
      // so another user gets an answer saying why rather than a bare refusal.
      chmod(path_.c_str(), 0666) != 0 || listen(listenFd_, 64) != 0) {
    error = path_ + ": " + std::strerror(errno);
    if (listenFd_ >= 0) close(listenFd_);
    listenFd_ = -1;
    return false;
  }
  socketDevice_ = st.st_dev;
  socketInode_ = st.st_ino;
  inbox_ = std::make_shared<Inbox>();
  inbox_->wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (inbox_->wakeFd < 0) {
    error = std::string("eventfd: ") + std::strerror(errno);
    Stop();
    return false;
  }
  thread_ = std::thread([this] { Serve(); });
  return true;
}

void LocalApi::Stop() {
  if (inbox_) {
    {
      std::lock_guard<std::mutex> guard(inbox_->mutex);
      inbox_->stop = true;
    }
    if (inbox_->wakeFd >= 0) inbox_->Wake();
  }
  if (thread_.joinable()) thread_.join();
  for (const auto& token : hubTokens_) hub_.Unsubscribe(token.second);
  hubTokens_.clear();
  unitSubscribers_.clear();
  for (auto& entry : clients_) close(entry.second->fd);
  clients_.clear();
  if (listenFd_ >= 0) {
    close(listenFd_);
    listenFd_ = -1;
    // Removed only while it is still this service's: a successor may have taken the name.
    if (SameFile(path_, socketDevice_, socketInode_)) unlink(path_.c_str());
  }
  inbox_.reset();  // late answers of the unit owners land in the old inbox and are dropped
}

bool LocalApi::Admitted(int fd, std::string& who) {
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

void LocalApi::Accept() {
  for (std::size_t i = 0; i < AcceptsPerRound; ++i) {
    const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    std::string who;
    if (!Admitted(fd, who)) {
      Log(LogLevel::Warning, "refused a client of %s on %s: not permitted", who.c_str(),
          path_.c_str());
      const std::string group =
          hasGroup_ ? ", root and members of group " + settings_.group : " and root";
      SayAndClose(fd, Line(ErrorAnswer(nullptr, ErrorCode::NotPermitted,
                                       "this service serves user " + std::to_string(geteuid()) +
                                           group + " only")));
      continue;
    }
    if (clients_.size() >= settings_.maxClients) {
      SayAndClose(fd, Line(ErrorAnswer(nullptr, ErrorCode::TooManyClients,
                                       "too many clients (at most " +
                                           std::to_string(settings_.maxClients) + " at once)")));
      continue;
    }
    auto client = std::make_unique<Client>();
    client->id = nextClient_++;
    client->fd = fd;
    client->who = who;
    client->lastLine = Clock::now();
    clients_[client->id] = std::move(client);
  }
}

void LocalApi::Queue(Client& client, const std::string& line) {
  if (client.dead) return;
  if (client.out.size() + line.size() > settings_.maxUnread) {
    Log(LogLevel::Warning, "dropped the client of %s: more than %zu bytes left unread",
        client.who.c_str(), settings_.maxUnread);
    client.dead = true;
    return;
  }
  client.out += line;
  Flush(client);
}

void LocalApi::Flush(Client& client) {
  while (!client.dead && !client.out.empty()) {
    const ssize_t n = send(client.fd, client.out.data(), client.out.size(), MSG_NOSIGNAL);
    if (n > 0) {
      client.out.erase(0, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) client.dead = true;
      return;
    }
  }
}

void LocalApi::ReadFrom(Client& client) {
  char bytes[ReadChunk];
  const ssize_t n = recv(client.fd, bytes, sizeof bytes, 0);
  if (n == 0) {
    client.readClosed = true;  // answers still owed are written before it is closed
    return;
  }
  if (n < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) client.dead = true;
    return;
  }
  client.in.append(bytes, static_cast<std::size_t>(n));
  std::size_t from = 0;
  for (;;) {
    const std::size_t newline = client.in.find('\n', from);
    if (newline == std::string::npos) break;
    std::string line = client.in.substr(from, newline - from);
    from = newline + 1;
    if (client.discarding) {
      client.discarding = false;
      continue;
    }
    if (line.size() > settings_.maxLine) {
      Queue(client, Line(ErrorAnswer(nullptr, ErrorCode::LineTooLong,
                                     "request line longer than " +
                                         std::to_string(settings_.maxLine) + " bytes, discarded")));
      continue;
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) Handle(client, line);
    if (client.dead) return;
  }
  client.in.erase(0, from);
  if (client.in.size() > settings_.maxLine) {
    // No newline within the bound: the line is refused now, its rest skipped as it comes.
    if (!client.discarding) {
      Queue(client, Line(ErrorAnswer(nullptr, ErrorCode::LineTooLong,
                                     "request line longer than " +
                                         std::to_string(settings_.maxLine) + " bytes, discarded")));
    }
    client.discarding = true;
    client.in.clear();
  }
}

void LocalApi::SubscribeUnits(Client& client, const std::vector<int32_t>& units) {
  for (int32_t unit : units) {
    if (std::find(client.subscribed.begin(), client.subscribed.end(), unit) !=
        client.subscribed.end()) {
      continue;
    }
    client.subscribed.push_back(unit);
    if (unitSubscribers_[unit]++ == 0) {
      std::weak_ptr<Inbox> inbox = inbox_;
      hubTokens_[unit] = hub_.Subscribe({unit}, [inbox](const unitwatch::UnitSnapshot& s) {
        if (auto live = inbox.lock()) live->Change(s);
      });
    }
  }
}

void LocalApi::UnsubscribeUnits(Client& client, const std::vector<int32_t>& units) {
  for (int32_t unit : units) {
    const auto found = std::find(client.subscribed.begin(), client.subscribed.end(), unit);
    if (found == client.subscribed.end()) continue;
    client.subscribed.erase(found);
    if (--unitSubscribers_[unit] == 0) {
      hub_.Unsubscribe(hubTokens_[unit]);
      hubTokens_.erase(unit);
    }
  }
}

void LocalApi::Handle(Client& client, const std::string& line) {
  client.lastLine = Clock::now();
  Request request;
  RequestError error;
  if (!ParseRequest(line, hub_.Units(), allowUpgrade_, request, error)) {
    Queue(client, Line(ErrorAnswer(request.id, error.code, error.message)));
    return;
  }
  switch (request.op) {
    case Op::Hello: {
      const OwnerSettings owner =
          owners_.empty() ? OwnerSettings{} : owners_.begin()->second->Settings();
      Queue(client, Line(ResultAnswer(request.id, {{"service", "tolvard"},
                                                   {"version", TOLVAR_VERSION_TEXT},
                                                   {"units", hub_.Units()},
                                                   {"upgradeAllowed", allowUpgrade_},
                                                   {"intervalMs", owner.interval.count()}})));
      return;
    }
    case Op::Status: {
      json units = json::array();
      for (const auto& entry : owners_) {
        const OwnerStatus status = entry.second->Status();
        units.push_back({{"unit", entry.first},
                         {"reading", status.reading},
                         {"queued", status.queued},
                         {"subscribers", status.subscribers},
                         {"opens", status.opens}});
      }
      json result = {{"units", units}};
      if (history_ != nullptr) result["history"] = history_->StatusJson();
      Queue(client, Line(ResultAnswer(request.id, result)));
      return;
    }
    case Op::History:
      AskHistory(client, request);
      return;
    case Op::Subscribe: {
      SubscribeUnits(client, request.units);
      Queue(client, Line(ResultAnswer(request.id, {{"subscribed", client.subscribed}})));
      // The stream starts with where each unit stands.
      for (int32_t unit : request.units) {
        if (auto latest = hub_.Latest(unit)) Queue(client, Line(UnitEvent(*latest)));
      }
      return;
    }
    case Op::Unsubscribe:
      UnsubscribeUnits(client, request.units);
      Queue(client, Line(ResultAnswer(request.id, {{"subscribed", client.subscribed}})));
      return;
    case Op::Get:
    case Op::Command:
      break;
  }
  UnitOwner* owner = owners_.at(request.unit);
  request.command.from = CommandFrom{Name(), client.who};
  std::weak_ptr<Inbox> inbox = inbox_;
  const uint64_t clientId = client.id;
  const json id = request.id;
  const CommandKind kind = request.command.kind;
  const bool queued =
      owner->Submit(request.command, [inbox, clientId, id, kind](const CommandDone& done) {
        if (auto live = inbox.lock()) live->Answer(clientId, Line(DoneAnswer(id, kind, done)));
      });
  if (!queued) {
    Queue(client,
          Line(ErrorAnswer(
              id, ErrorCode::QueueFull,
              "unit " + std::to_string(request.unit) + ": the command queue is full (" +
                  std::to_string(owner->Settings().queueDepth) + " waiting); nothing was queued")));
    return;
  }
  client.pending += 1;
}

void LocalApi::AskHistory(Client& client, const Request& request) {
  if (history_ == nullptr) {
    Queue(client, Line(ErrorAnswer(request.id, ErrorCode::HistoryOff,
                                   "this service records no history ([history] enabled = "
                                   "false)")));
    return;
  }
  std::weak_ptr<Inbox> inbox = inbox_;
  const uint64_t clientId = client.id;
  const json id = request.id;
  // Half of what a client may leave unread, so the answer always fits beside some events.
  const bool queued = history_->Submit(
      request.history, settings_.maxUnread / 2, [inbox, clientId, id](const HistoryAnswer& a) {
        if (auto live = inbox.lock()) {
          live->Answer(clientId, Line(a.ok ? ResultAnswer(id, a.result)
                                           : ErrorAnswer(id, ErrorCode::HistoryFailed,
                                                         "history: " + a.error)));
        }
      });
  if (!queued) {
    Queue(client, Line(ErrorAnswer(id, ErrorCode::QueueFull,
                                   "history: too many queries wait already; nothing was queued")));
    return;
  }
  client.pending += 1;
}

void LocalApi::Deliver() {
  std::deque<Inbox::Item> items;
  {
    std::lock_guard<std::mutex> guard(inbox_->mutex);
    items.swap(inbox_->items);
    inbox_->events = 0;
  }
  for (const Inbox::Item& item : items) {
    if (item.client != 0) {
      const auto found = clients_.find(item.client);
      if (found == clients_.end()) continue;
      found->second->pending -= 1;
      Queue(*found->second, item.line);
      continue;
    }
    const std::string line = Line(UnitEvent(item.snapshot));
    for (auto& entry : clients_) {
      Client& client = *entry.second;
      if (std::find(client.subscribed.begin(), client.subscribed.end(), item.snapshot.unit) !=
          client.subscribed.end()) {
        Queue(client, line);
      }
    }
  }
}

void LocalApi::Serve() {
  std::vector<pollfd> fds;
  std::vector<uint64_t> ids;
  for (;;) {
    fds.clear();
    ids.clear();
    fds.push_back({inbox_->wakeFd, POLLIN, 0});
    fds.push_back({listenFd_, POLLIN, 0});
    const Clock::time_point now = Clock::now();
    Clock::time_point soonest = now + std::chrono::seconds(1);
    for (auto& entry : clients_) {
      Client& client = *entry.second;
      short events = client.readClosed ? 0 : POLLIN;
      if (!client.out.empty()) events |= POLLOUT;
      // A client that has hung up and is owed nothing to write yet is left out: its hang-up
      // would wake the poll at once, again and again, until its answers come.
      fds.push_back({events == 0 ? -1 : client.fd, events, 0});
      ids.push_back(entry.first);
      if (client.subscribed.empty() && client.pending == 0) {
        soonest = std::min(soonest, client.lastLine + settings_.idle);
      }
    }
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(soonest - now);
    const int ready =
        poll(fds.data(), fds.size(), static_cast<int>(std::max<int64_t>(0, wait.count() + 1)));
    if (ready < 0 && errno != EINTR) {
      Log(LogLevel::Error, "local API: poll: %s", std::strerror(errno));
      return;
    }
    if (fds[0].revents != 0) {
      uint64_t count = 0;
      (void)!read(inbox_->wakeFd, &count, sizeof count);
      {
        std::lock_guard<std::mutex> guard(inbox_->mutex);
        if (inbox_->stop) return;
      }
      Deliver();
    }
    for (std::size_t i = 0; i < ids.size(); ++i) {
      const auto found = clients_.find(ids[i]);
      if (found == clients_.end()) continue;
      Client& client = *found->second;
      const short revents = fds[i + 2].revents;
      if ((revents & POLLIN) != 0) ReadFrom(client);
      if ((revents & POLLOUT) != 0) Flush(client);
      if ((revents & (POLLERR | POLLNVAL)) != 0) client.dead = true;
      if ((revents & POLLHUP) != 0 && (revents & POLLIN) == 0) client.readClosed = true;
    }
    const Clock::time_point after = Clock::now();
    for (auto it = clients_.begin(); it != clients_.end();) {
      Client& client = *it->second;
      const bool owed = client.pending != 0 || !client.out.empty();
      if (!client.dead && client.readClosed && !owed) client.dead = true;
      if (!client.dead && client.subscribed.empty() && client.pending == 0 &&
          after - client.lastLine >= settings_.idle) {
        SayAndClose(client.fd,
                    Line(ErrorAnswer(nullptr, ErrorCode::Idle,
                                     "no complete request for " +
                                         std::to_string(settings_.idle.count()) + " s, closed")));
        client.fd = -1;
        client.dead = true;
      }
      if (!client.dead) {
        ++it;
        continue;
      }
      UnsubscribeUnits(client, std::vector<int32_t>(client.subscribed));
      if (client.fd >= 0) close(client.fd);
      it = clients_.erase(it);
    }
    // After the clients that have gone are removed: a client that leaves just before another
    // comes never takes the newcomer's place.
    if (fds[1].revents != 0) Accept();
  }
}

}  // namespace tolvard
