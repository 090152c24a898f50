// SPDX-License-Identifier: MIT
#include "bounded_server.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <system_error>

#include "socket_io.h"
#include "trim.h"

namespace panel {

namespace {

using Clock = std::chrono::steady_clock;

// How long a refused connection is still read from (and what it sends thrown away) so that the
// refusal reaches the client before the connection is closed.
constexpr std::chrono::milliseconds DrainTime{1000};
// What one connection's being read may take of the reading thread per round.
constexpr int ReadsPerRound = 4;

int MillisecondsUntil(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, left.count()));
}

// Waits until fd is ready for events or deadline passes; true when ready (or hung up, which
// the read or write then reports).
bool WaitFor(netio::Socket fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd entry{fd, events, 0};
    const int ready = netio::Poll(&entry, 1, MillisecondsUntil(deadline));
    if (ready > 0) return true;
    if (ready == 0) return false;
    if (!netio::Interrupted(netio::LastError())) return false;
  }
}

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

const char* ReasonOf(int status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 408:
      return "Request Timeout";
    case 411:
      return "Length Required";
    case 413:
      return "Payload Too Large";
    case 431:
      return "Request Header Fields Too Large";
    default:
      return "Service Unavailable";
  }
}

// A refusal as the panel's other refusals read: {"error": "..."}, and the connection closed.
std::string RefusalText(int status, const std::string& message) {
  const std::string body = nlohmann::json{{"error", "the request was refused (HTTP " +
                                                        std::to_string(status) + "): " + message}}
                               .dump() +
                           "\n";
  return "HTTP/1.1 " + std::to_string(status) + " " + ReasonOf(status) +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" + body;
}

// Sends what fits into the socket now; a refusal is small, and a client that does not take it
// is not waited for.
void SendNow(netio::Socket fd, const std::string& text) {
  std::size_t sent = 0;
  while (sent < text.size()) {
    const netio::Size n = netio::Send(fd, text.data() + sent, text.size() - sent);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
    } else if (n < 0 && netio::Interrupted(netio::LastError())) {
      continue;
    } else {
      return;
    }
  }
}

// Where a request stands in what has been read of it.
struct Examined {
  enum State { Incomplete, Complete, Refused } state = Incomplete;
  std::size_t length = 0;  // Complete: the request's bytes, head and body
  int status = 0;          // Refused: the status and why
  std::string message;
};

Examined Examine(const std::string& buffer, const ConnectionLimits& limits) {
  Examined result;
  auto refuse = [&result](int status, std::string message) {
    result.state = Examined::Refused;
    result.status = status;
    result.message = std::move(message);
    return result;
  };
  // Lines up to the blank one that ends the head; the first is the request line.
  std::size_t lines = 0;
  std::size_t at = 0;
  std::size_t headEnd = std::string::npos;
  std::vector<std::pair<std::size_t, std::size_t>> fields;  // header lines: start, length
  while (at < buffer.size()) {
    const std::size_t end = buffer.find('\n', at);
    if (end == std::string::npos) break;
    std::size_t length = end - at;
    if (length > 0 && buffer[end - 1] == '\r') --length;
    if (length == 0 && lines > 0) {
      headEnd = end + 1;
      break;
    }
    if (lines > 0) fields.emplace_back(at, length);
    ++lines;
    at = end + 1;
    if (lines > limits.headLines + 1) {
      return refuse(431, "more than " + std::to_string(limits.headLines) + " header lines");
    }
  }
  const std::size_t headSeen = headEnd == std::string::npos ? buffer.size() : headEnd;
  if (headSeen > limits.headBytes ||
      (headEnd == std::string::npos && buffer.size() >= limits.headBytes)) {
    return refuse(431, "the request line and headers are over " + std::to_string(limits.headBytes) +
                           " bytes");
  }
  if (headEnd == std::string::npos) return result;

  std::size_t bodyLength = 0;
  bool lengthSeen = false;
  for (const auto& field : fields) {
    const std::string line = buffer.substr(field.first, field.second);
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;  // the library's parser has its say on it
    const std::string name = Lower(Trim(line.substr(0, colon)));
    const std::string value = Trim(line.substr(colon + 1));
    if (name == "transfer-encoding") {
      return refuse(411, "a body must be sent with a Content-Length");
    }
    if (name != "content-length") continue;
    if (value.empty() || value.size() > 9 ||
        value.find_first_not_of("0123456789") != std::string::npos) {
      return refuse(400, "Content-Length '" + value + "' is no length");
    }
    const std::size_t length = std::stoul(value);
    if (lengthSeen && length != bodyLength) return refuse(400, "two different Content-Lengths");
    bodyLength = length;
    lengthSeen = true;
  }
  if (bodyLength > limits.bodyBytes) {
    return refuse(413, "the body is over " + std::to_string(limits.bodyBytes) + " bytes");
  }
  if (buffer.size() < headEnd + bodyLength) return result;
  result.state = Examined::Complete;
  result.length = headEnd + bodyLength;
  return result;
}

}  // namespace

struct BoundedServer::Connection {
  netio::Socket fd = netio::NoSocket;
  std::string address;
  int port = 0;
  std::string buffer;        // read and not yet taken by a request
  std::size_t consumed = 0;  // of buffer, by the request being served
  bool started = false;      // a byte of the next request has arrived
  bool peerDone = false;     // the client sends no more
  bool draining = false;     // refused: read and thrown away until closed
  Clock::time_point idleUntil;
  Clock::time_point requestUntil;
  Clock::time_point drainUntil;
  std::size_t served = 0;
};

namespace {

// One request's view of its connection for cpp-httplib: the bytes read ahead first, then the
// socket within the request's deadline; writes within the write time.
class HeldStream : public httplib::Stream {
 public:
  HeldStream(BoundedServer::Connection& connection, std::chrono::seconds writeTime)
      : connection_(connection), writeTime_(writeTime) {}

  bool is_readable() const override {
    return connection_.consumed < connection_.buffer.size() ||
           WaitFor(connection_.fd, POLLIN, connection_.requestUntil);
  }
  bool is_writable() const override {
    return WaitFor(connection_.fd, POLLOUT, Clock::now() + writeTime_);
  }
  ssize_t read(char* ptr, size_t size) override {
    BoundedServer::Connection& c = connection_;
    if (c.consumed < c.buffer.size()) {
      const std::size_t n = std::min(size, c.buffer.size() - c.consumed);
      std::memcpy(ptr, c.buffer.data() + c.consumed, n);
      c.consumed += n;
      return static_cast<ssize_t>(n);
    }
    // The whole request was read ahead; a client that sends more than it said is read only
    // until the request's deadline.
    for (;;) {
      if (!WaitFor(c.fd, POLLIN, c.requestUntil)) return -1;
      const netio::Size n = netio::Receive(c.fd, ptr, size);
      if (n >= 0) return n;
      const int cause = netio::LastError();
      if (!netio::Interrupted(cause) && !netio::WouldBlock(cause)) return -1;
    }
  }
  ssize_t write(const char* ptr, size_t size) override {
    const Clock::time_point deadline = Clock::now() + writeTime_;
    std::size_t sent = 0;
    while (sent < size) {
      const netio::Size n = netio::Send(connection_.fd, ptr + sent, size - sent);
      const int cause = n < 0 ? netio::LastError() : 0;
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
      } else if (n < 0 && netio::Interrupted(cause)) {
        continue;
      } else if (n < 0 && netio::WouldBlock(cause) && WaitFor(connection_.fd, POLLOUT, deadline)) {
        continue;
      } else {
        failed_ = true;
        return -1;
      }
    }
    return static_cast<ssize_t>(size);
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = connection_.address;
    port = connection_.port;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage own{};
    socklen_t length = sizeof own;
    ip.clear();
    port = 0;
    if (getsockname(connection_.fd, reinterpret_cast<sockaddr*>(&own), &length) != 0) return;
    char text[INET6_ADDRSTRLEN] = {};
    if (own.ss_family == AF_INET) {
      const auto* v4 = reinterpret_cast<const sockaddr_in*>(&own);
      inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
      port = ntohs(v4->sin_port);
    } else if (own.ss_family == AF_INET6) {
      const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&own);
      inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
      port = ntohs(v6->sin6_port);
    }
    ip = text;
  }
  socket_t socket() const override { return connection_.fd; }

  bool Failed() const { return failed_; }

 private:
  BoundedServer::Connection& connection_;
  const std::chrono::seconds writeTime_;
  bool failed_ = false;
};

bool PeerOf(netio::Socket fd, std::string& address, int& port) {
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) return false;
  char text[INET6_ADDRSTRLEN] = {};
  if (peer.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&peer);
    inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
    port = ntohs(v4->sin_port);
  } else if (peer.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&peer);
    inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
    port = ntohs(v6->sin6_port);
  } else {
    return false;
  }
  address = text;
  return true;
}

}  // namespace

BoundedServer::BoundedServer(const ConnectionLimits& limits) : limits_(limits) {
  std::string error;
  if (!wake_.Open(error)) throw std::runtime_error(error);
  workers_ = std::make_unique<httplib::ThreadPool>(limits_.workers);
  // cpp-httplib's own pool only hands each accepted socket over, which never waits.
  new_task_queue = [] { return new httplib::ThreadPool(2); };
  reader_ = std::thread([this] { ReadHeads(); });
}

BoundedServer::~BoundedServer() { Halt(); }

void BoundedServer::Halt() {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    halting_ = true;
  }
  Wake();
  if (reader_.joinable()) reader_.join();
  if (workers_) {
    workers_->shutdown();  // the requests under way finish; connections given back are closed
    workers_.reset();
  }
  std::vector<std::shared_ptr<Connection>> left;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    left.swap(arriving_);
  }
  for (auto& connection : left) Close(*connection);
  wake_.Close();
}

void BoundedServer::Wake() {
  if (wake_.IsOpen()) wake_.Raise();
}

bool BoundedServer::process_and_close_socket(socket_t sock) {
  auto connection = std::make_shared<Connection>();
  connection->fd = sock;
  if (!PeerOf(sock, connection->address, connection->port)) {
    netio::Close(sock);
    return false;
  }
  netio::SetNonBlocking(sock);
  std::string refusal;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    std::size_t& mine = perAddress_[connection->address];
    if (halting_) {
      refusal = "the panel is stopping";
    } else if (open_ >= limits_.connections || !netio::FitsSelect(sock)) {
      refusal = "the panel serves at most " + std::to_string(limits_.connections) +
                " connections at once";
    } else if (mine >= limits_.perAddress) {
      refusal = "at most " + std::to_string(limits_.perAddress) + " connections from " +
                connection->address + " at once";
    } else {
      ++mine;
      ++open_;
      connection->idleUntil = Clock::now() + limits_.idleTime;
      arriving_.push_back(connection);
    }
    if (mine == 0) perAddress_.erase(connection->address);
  }
  if (!refusal.empty()) {
    SendNow(sock, RefusalText(503, refusal));
    netio::ShutdownWrite(sock);
    netio::Close(sock);
    return false;
  }
  Wake();
  return true;
}

void BoundedServer::Close(Connection& connection) {
  if (connection.fd == netio::NoSocket) return;
  netio::Close(connection.fd);
  connection.fd = netio::NoSocket;
  std::lock_guard<std::mutex> guard(mutex_);
  --open_;
  auto mine = perAddress_.find(connection.address);
  if (mine != perAddress_.end() && --mine->second == 0) perAddress_.erase(mine);
}

void BoundedServer::GiveBack(std::shared_ptr<Connection> connection) {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!halting_) {
      arriving_.push_back(connection);
      connection.reset();
    }
  }
  if (connection) {
    Close(*connection);
  } else {
    Wake();
  }
}

void BoundedServer::Serve(const std::shared_ptr<Connection>& connection) {
  Connection& c = *connection;
  HeldStream stream(c, std::chrono::seconds(write_timeout_sec_ > 0 ? write_timeout_sec_ : 1));
  const bool last = c.served + 1 >= keep_alive_max_count_ || c.peerDone;
  bool closed = false;
  const bool answered = process_request(stream, last, closed, nullptr);
  ++c.served;
  if (!answered || closed || last || stream.Failed()) {
    Close(c);
    return;
  }
  c.buffer.erase(0, c.consumed);
  c.consumed = 0;
  c.started = !c.buffer.empty();  // the next request, sent ahead
  c.idleUntil = Clock::now() + limits_.idleTime;
  c.requestUntil = Clock::now() + limits_.requestTime;
  GiveBack(connection);
}

void BoundedServer::ReadHeads() {
  const std::size_t capacity = limits_.headBytes + limits_.bodyBytes;
  std::vector<std::shared_ptr<Connection>> pending;
  std::vector<pollfd> polled;
  char scratch[4096];
  for (;;) {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      if (halting_) break;
      for (auto& connection : arriving_) pending.push_back(std::move(connection));
      arriving_.clear();
    }
    // Complete requests go to the workers; refusals and connections out of time are ended.
    const Clock::time_point now = Clock::now();
    Clock::time_point next = now + std::chrono::seconds(1);
    for (auto& connection : pending) {
      Connection& c = *connection;
      if (c.draining) {
        if (now >= c.drainUntil) Close(c);
      } else if (c.started) {
        const Examined examined = Examine(c.buffer, limits_);
        if (examined.state == Examined::Complete) {
          workers_->enqueue([this, connection] { Serve(connection); });
          connection.reset();
          continue;
        }
        int status = examined.status;
        std::string message = examined.message;
        if (examined.state == Examined::Incomplete && now >= c.requestUntil) {
          status = 408;
          message = "the request did not arrive whole within " +
                    std::to_string(limits_.requestTime.count() / 1000) + " s";
        } else if (examined.state == Examined::Incomplete && c.peerDone) {
          Close(c);
        }
        if (status != 0) {
          SendNow(c.fd, RefusalText(status, message));
          netio::ShutdownWrite(c.fd);
          c.draining = true;
          c.drainUntil = now + DrainTime;
          c.buffer.clear();
          c.buffer.shrink_to_fit();
        }
      } else if (now >= c.idleUntil || c.peerDone) {
        Close(c);
      }
      if (connection && connection->fd != netio::NoSocket) {
        const Connection& k = *connection;
        next = std::min(next, k.draining ? k.drainUntil : k.started ? k.requestUntil : k.idleUntil);
      }
    }
    pending.erase(std::remove_if(pending.begin(), pending.end(),
                                 [](const std::shared_ptr<Connection>& connection) {
                                   return !connection || connection->fd == netio::NoSocket;
                                 }),
                  pending.end());

    polled.assign(1, pollfd{wake_.Readable(), POLLIN, 0});
    for (const auto& connection : pending) {
      const bool room = connection->draining || connection->buffer.size() < capacity;
      polled.push_back(pollfd{connection->fd,
                              static_cast<short>(room && !connection->peerDone ? POLLIN : 0), 0});
    }
    const int ready = netio::Poll(polled.data(), polled.size(), MillisecondsUntil(next));
    if (ready <= 0) continue;
    if (polled[0].revents != 0) wake_.Drain();
    for (std::size_t i = 0; i < pending.size(); ++i) {
      if (polled[i + 1].revents == 0) continue;
      Connection& c = *pending[i];
      for (int round = 0; round < ReadsPerRound; ++round) {
        const std::size_t room = c.draining ? sizeof scratch : capacity - c.buffer.size();
        if (room == 0) break;
        const netio::Size n = netio::Receive(c.fd, scratch, std::min(room, sizeof scratch));
        const int cause = n < 0 ? netio::LastError() : 0;
        if (n > 0) {
          if (c.draining) continue;  // thrown away
          if (!c.started) {
            c.started = true;
            c.requestUntil = Clock::now() + limits_.requestTime;
          }
          c.buffer.append(scratch, static_cast<std::size_t>(n));
          continue;
        }
        if (n < 0 && netio::Interrupted(cause)) continue;
        if (n < 0 && netio::WouldBlock(cause)) break;
        // The client closed its side, or the connection failed.
        if (c.draining) {
          Close(c);
        } else {
          c.peerDone = true;
        }
        break;
      }
    }
  }
  for (auto& connection : pending) Close(*connection);
}

}  // namespace panel
