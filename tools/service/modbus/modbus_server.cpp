// SPDX-License-Identifier: MIT
#include "modbus_server.h"

#include <atomic>
#include <chrono>
#include <cstring>

#include "modbus_frame.h"
#include "service_log.h"
#include "socket_io.h"

namespace tolvard {

namespace {

using Clock = std::chrono::steady_clock;

// A request's bytes arrive within this of its first; a frame left unfinished longer is taken
// for a truncated one.
constexpr std::chrono::seconds FrameWithin{5};
// An answer is taken by the client within this, or the connection is dropped.
constexpr std::chrono::seconds SendWithin{5};
constexpr int Backlog = 16;

int MillisUntil(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::max<int64_t>(0, left.count() + 1));
}

std::string PeerText(const sockaddr_storage& peer) {
  char text[INET6_ADDRSTRLEN] = "?";
  uint16_t port = 0;
  if (peer.ss_family == AF_INET) {
    const auto& four = reinterpret_cast<const sockaddr_in&>(peer);
    inet_ntop(AF_INET, &four.sin_addr, text, sizeof text);
    port = ntohs(four.sin_port);
    return std::string(text) + ":" + std::to_string(port);
  }
  const auto& six = reinterpret_cast<const sockaddr_in6&>(peer);
  inet_ntop(AF_INET6, &six.sin6_addr, text, sizeof text);
  port = ntohs(six.sin6_port);
  return "[" + std::string(text) + "]:" + std::to_string(port);
}

}  // namespace

struct ModbusServer::Connection {
  netio::Socket fd = netio::NoSocket;
  std::string peer;
  std::atomic<bool> ended{false};
  std::thread thread;
};

ModbusServer::ModbusServer(const ServiceParts& parts, ModbusSettings settings)
    : hub_(parts.hub),
      owners_(parts.owners),
      settings_(std::move(settings)),
      options_{settings_.readOnly, parts.allowUpgrade},
      access_(parts.hub, owners_, settings_.wait) {}

ModbusServer::~ModbusServer() { Stop(); }

std::string ModbusServer::Where() const {
  const bool six = settings_.listen.find(':') != std::string::npos;
  return (six ? "[" + settings_.listen + "]" : settings_.listen) + " port " +
         std::to_string(settings_.port) + " (Modbus TCP)";
}

bool ModbusServer::Start(std::string& error) {
  sockaddr_storage address{};
  socklen_t size = 0;
  auto* four = reinterpret_cast<sockaddr_in*>(&address);
  auto* six = reinterpret_cast<sockaddr_in6*>(&address);
  if (inet_pton(AF_INET, settings_.listen.c_str(), &four->sin_addr) == 1) {
    four->sin_family = AF_INET;
    four->sin_port = htons(settings_.port);
    size = sizeof *four;
  } else if (inet_pton(AF_INET6, settings_.listen.c_str(), &six->sin6_addr) == 1) {
    six->sin6_family = AF_INET6;
    six->sin6_port = htons(settings_.port);
    size = sizeof *six;
  } else {
    error = settings_.listen + " is not an IPv4 or IPv6 address";
    return false;
  }
  listenFd_ = netio::OpenStream(address.ss_family);
  if (listenFd_ != netio::NoSocket) {
    netio::SetOption(listenFd_, SOL_SOCKET, SO_REUSEADDR, 1);
    // "::" serves IPv4 clients too, whatever the system's default.
    if (address.ss_family == AF_INET6) netio::SetOption(listenFd_, IPPROTO_IPV6, IPV6_V6ONLY, 0);
  }
  if (listenFd_ == netio::NoSocket ||
      bind(listenFd_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      listen(listenFd_, Backlog) != 0) {
    const int cause = netio::LastError();
    error = Where() + ": " + netio::ErrorText(cause);
    if (netio::AccessDenied(cause) && settings_.port < 1024) {
      error += " (a port below 1024 needs CAP_NET_BIND_SERVICE; see tolvard.conf(5))";
    }
    netio::Close(listenFd_);
    listenFd_ = netio::NoSocket;
    return false;
  }
  if (!stop_.Open(error)) {
    netio::Close(listenFd_);
    listenFd_ = netio::NoSocket;
    return false;
  }
  acceptor_ = std::thread([this] { Accept(); });
  return true;
}

void ModbusServer::Stop() {
  if (stop_.IsOpen()) stop_.Raise();  // never drained: it stays readable for all
  if (acceptor_.joinable()) acceptor_.join();
  Reap(true);
  netio::Close(listenFd_);
  listenFd_ = netio::NoSocket;
  stop_.Close();
}

// Joins the threads of connections that have ended; with all, every connection (once Stop()
// has told them to end).
void ModbusServer::Reap(bool all) {
  std::list<std::unique_ptr<Connection>> done;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    for (auto it = connections_.begin(); it != connections_.end();) {
      if (all || (*it)->ended) {
        done.push_back(std::move(*it));
        it = connections_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& connection : done) connection->thread.join();
}

void ModbusServer::Accept() {
  for (;;) {
    pollfd fds[2] = {{stop_.Readable(), POLLIN, 0}, {listenFd_, POLLIN, 0}};
    // Bounded, so the threads of ended connections are joined even while nobody connects.
    const int ready = netio::Poll(fds, 2, 1000);
    if (ready < 0 && !netio::Interrupted(netio::LastError())) {
      Log(LogLevel::Error, "modbus: poll: %s", netio::ErrorText(netio::LastError()).c_str());
      return;
    }
    if (fds[0].revents != 0) return;
    Reap(false);
    if ((fds[1].revents & POLLIN) != 0) AcceptOne();
  }
}

void ModbusServer::AcceptOne() {
  sockaddr_storage peer{};
  const netio::Socket fd = netio::AcceptFrom(listenFd_, &peer);
  if (fd == netio::NoSocket) return;
  const std::string who = PeerText(peer);
  if (!Admitted(settings_.allow, peer)) {
    Log(LogLevel::Warning, "modbus: refused %s: not in the allowed networks", who.c_str());
    netio::Close(fd);
    return;
  }
  std::lock_guard<std::mutex> guard(mutex_);
  if (live_ >= settings_.maxConnections) {
    Log(LogLevel::Warning, "modbus: refused %s: %zu connections already", who.c_str(), live_);
    netio::Close(fd);
    return;
  }
  if (live_++ == 0) {
    // The listener needs nothing: the subscription is there to keep the owners reading.
    token_ = hub_.Subscribe(hub_.Units(), [](const unitwatch::UnitSnapshot&) {});
    subscribed_ = true;
  }
  auto connection = std::make_unique<Connection>();
  connection->fd = fd;
  connection->peer = who;
  Connection& served = *connection;
  connections_.push_back(std::move(connection));
  served.thread = std::thread([this, &served] { Serve(served); });
}

// A connection's thread is over: the last one lets the owners rest.
void ModbusServer::Left() {
  std::lock_guard<std::mutex> guard(mutex_);
  if (--live_ == 0 && subscribed_) {
    hub_.Unsubscribe(token_);
    subscribed_ = false;
  }
}

namespace {

enum class Sent { All, Stopped, Gone, NotTaken };

// Sends all of bytes within SendWithin, unless stop becomes readable first.
Sent SendAll(netio::Socket fd, netio::Socket stop, const uint8_t* bytes, std::size_t size) {
  const Clock::time_point deadline = Clock::now() + SendWithin;
  std::size_t sent = 0;
  while (sent < size) {
    const netio::Size n = netio::Send(fd, bytes + sent, size - sent);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    const int cause = netio::LastError();
    if (n < 0 && netio::Interrupted(cause)) continue;
    if (n < 0 && !netio::WouldBlock(cause)) return Sent::Gone;
    pollfd fds[2] = {{fd, POLLOUT, 0}, {stop, POLLIN, 0}};
    const int ready = netio::Poll(fds, 2, MillisUntil(deadline));
    if (ready > 0 && fds[1].revents != 0) return Sent::Stopped;
    if (ready == 0 && Clock::now() >= deadline) return Sent::NotTaken;
  }
  return Sent::All;
}

}  // namespace

void ModbusServer::Serve(Connection& connection) {
  // Room for one whole frame besides the unfinished rest of the last read.
  uint8_t in[2 * modbus::MostFrameSize];
  uint8_t out[modbus::MostFrameSize];
  std::size_t held = 0;
  Clock::time_point lastRequest = Clock::now();
  Clock::time_point frameSince = lastRequest;
  const char* who = connection.peer.c_str();
  for (;;) {
    modbus::Frame frame;
    std::size_t frameSize = 0;
    std::string why;
    const modbus::FrameCheck check = modbus::CheckFrame(in, held, frame, frameSize, why);
    if (check == modbus::FrameCheck::Malformed) {
      Log(LogLevel::Warning, "modbus: dropped %s: a malformed frame (%s)", who, why.c_str());
      break;
    }
    if (check == modbus::FrameCheck::Complete) {
      const std::size_t size = modbus::Answer(frame, access_, options_, out, sizeof out);
      const Sent sent = SendAll(connection.fd, stop_.Readable(), out, size);
      if (sent == Sent::NotTaken) {
        Log(LogLevel::Warning, "modbus: dropped %s: its answers not taken for %lld s", who,
            static_cast<long long>(SendWithin.count()));
      }
      if (sent != Sent::All) break;
      std::memmove(in, in + frameSize, held - frameSize);
      held -= frameSize;
      lastRequest = frameSince = Clock::now();
      continue;
    }
    const Clock::time_point deadline =
        held > 0 ? frameSince + FrameWithin : lastRequest + settings_.idle;
    pollfd fds[2] = {{connection.fd, POLLIN, 0}, {stop_.Readable(), POLLIN, 0}};
    const int ready = netio::Poll(fds, 2, MillisUntil(deadline));
    if (ready < 0 && netio::Interrupted(netio::LastError())) continue;
    if (ready < 0 || fds[1].revents != 0) break;
    if (ready == 0) {
      if (Clock::now() < deadline) continue;
      if (held > 0) {
        Log(LogLevel::Warning, "modbus: dropped %s: a frame left unfinished for %lld s", who,
            static_cast<long long>(FrameWithin.count()));
      } else {
        Log(LogLevel::Info, "modbus: closed %s: no request for %lld s", who,
            static_cast<long long>(settings_.idle.count()));
      }
      break;
    }
    const netio::Size n = netio::Receive(connection.fd, in + held, sizeof in - held);
    if (n == 0) break;  // the client closed
    if (n < 0) {
      const int cause = netio::LastError();
      if (netio::WouldBlock(cause) || netio::Interrupted(cause)) continue;
      break;
    }
    if (held == 0) frameSince = Clock::now();
    held += static_cast<std::size_t>(n);
  }
  netio::Close(connection.fd);
  connection.fd = netio::NoSocket;
  Left();
  connection.ended = true;
}

}  // namespace tolvard
