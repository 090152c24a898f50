// SPDX-License-Identifier: MIT
// The local API on a named pipe (\\.\pipe\tolvard unless configured). Who may connect is the
// pipe's security descriptor: SYSTEM, Administrators, the service's own user and the configured
// group; every client that connects is one of them. Each pipe instance runs overlapped on one
// completion port, so one thread waits for them all: a read of up to ReadChunk bytes is kept
// outstanding on each connection, and one write of at most WriteChunk bytes.
#include <winsock2.h>
// before windows.h, which would bring the older winsock.h
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <map>

#include "local_endpoint.h"
#include "private_file.h"
#include "windows_text.h"

namespace tolvard {

namespace {

using Clock = std::chrono::steady_clock;

constexpr DWORD ReadChunk = 4096;
constexpr std::size_t WriteChunk = 64 * 1024;
constexpr DWORD PipeBuffer = 64 * 1024;
constexpr ULONG CompletionsPerWait = 64;
// A closed connection's write still under way is given this long to reach its client.
constexpr auto FlushWithin = std::chrono::seconds(2);
// On Close, how long the outstanding operations are waited for before their memory is let go.
constexpr DWORD CloseWithinMs = 2000;

class PortWaker : public LocalWaker {
 public:
  PortWaker() : port_(CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1)) {}
  ~PortWaker() override {
    if (port_ != nullptr) CloseHandle(port_);
  }
  // A packet of key 0 and no overlapped structure: nothing else posts one.
  void Wake() override { PostQueuedCompletionStatus(port_, 0, 0, nullptr); }
  HANDLE Port() const { return port_; }

 private:
  const HANDLE port_;
};

struct Pipe {
  HANDLE handle = INVALID_HANDLE_VALUE;
  OVERLAPPED readOverlapped{};  // also the ConnectNamedPipe of a listening instance
  OVERLAPPED writeOverlapped{};
  bool reading = false;  // an operation on readOverlapped is outstanding
  bool writing = false;
  bool connected = false;
  char in[ReadChunk];
  DWORD inSize = 0;
  DWORD inTaken = 0;
  bool ended = false;  // the client closed its end
  bool failed = false;
  std::string out;  // the write outstanding
  Clock::time_point flushUntil;
  bool cancelled = false;
};

class PipeEndpoint : public LocalEndpoint {
 public:
  explicit PipeEndpoint(const LocalSettings& settings) : settings_(settings) {}
  ~PipeEndpoint() override;

  bool Open(std::string& error) override;
  const std::string& Where() const override { return name_; }
  std::shared_ptr<LocalWaker> Waker() override { return waker_; }
  bool Wait(std::vector<LocalWatch>& watches, int milliseconds, bool& acceptable, bool& woken,
            std::string& error) override;
  LocalConnection Accept(std::string& who, bool& admitted) override;
  std::string Served() const override {
    return "SYSTEM, Administrators, its own user" +
           (settings_.group.empty() ? std::string() : " and members of group " + settings_.group);
  }
  long Send(LocalConnection connection, const char* bytes, std::size_t size, LocalIo& io) override;
  long Receive(LocalConnection connection, char* bytes, std::size_t size, LocalIo& io) override;
  void SayAndClose(LocalConnection connection, const std::string& line) override;
  void CloseConnection(LocalConnection connection) override;
  void Close() override;

 private:
  bool Listen(bool first, std::string& error);
  void StartRead(Pipe& pipe);
  void Completed(Pipe* pipe, OVERLAPPED* overlapped, DWORD bytes, bool ok);
  void Bury(std::unique_ptr<Pipe> pipe);
  void Tend();
  bool Ready(const Pipe& pipe, bool read) const;
  Pipe* Find(LocalConnection connection);

  const LocalSettings settings_;
  std::string name_;
  std::unique_ptr<winsvc::PrivateAccess> access_;
  std::shared_ptr<PortWaker> waker_;
  std::unique_ptr<Pipe> listening_;
  std::deque<std::unique_ptr<Pipe>> arrived_;  // connected, not yet accepted
  std::map<LocalConnection, std::unique_ptr<Pipe>> connections_;
  std::vector<std::unique_ptr<Pipe>> closing_;  // closed, operations still outstanding
  LocalConnection next_ = 1;
  bool open_ = false;
};

PipeEndpoint::~PipeEndpoint() { Close(); }

bool PipeEndpoint::Listen(bool first, std::string& error) {
  auto pipe = std::make_unique<Pipe>();
  const DWORD mode =
      PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
  pipe->handle =
      CreateNamedPipeW(winsvc::Widen(name_).c_str(), mode,
                       PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                       PIPE_UNLIMITED_INSTANCES, PipeBuffer, PipeBuffer, 0, access_->Attributes());
  if (pipe->handle == INVALID_HANDLE_VALUE) {
    const DWORD cause = GetLastError();
    error = name_ + ": " +
            (first && (cause == ERROR_ACCESS_DENIED || cause == ERROR_PIPE_BUSY)
                 ? std::string("another service is serving there")
                 : winsvc::LastErrorText());
    return false;
  }
  if (CreateIoCompletionPort(pipe->handle, waker_->Port(), reinterpret_cast<ULONG_PTR>(pipe.get()),
                             0) == nullptr) {
    error = name_ + ": " + winsvc::LastErrorText();
    CloseHandle(pipe->handle);
    return false;
  }
  if (ConnectNamedPipe(pipe->handle, &pipe->readOverlapped)) {
    pipe->reading = true;  // its completion is queued all the same
  } else {
    const DWORD cause = GetLastError();
    if (cause == ERROR_IO_PENDING) {
      pipe->reading = true;
    } else if (cause == ERROR_PIPE_CONNECTED) {
      pipe->connected = true;  // connected between the two calls: no completion comes
      arrived_.push_back(std::move(pipe));
      return Listen(false, error);
    } else {
      error = name_ + ": " + winsvc::LastErrorText();
      CloseHandle(pipe->handle);
      return false;
    }
  }
  listening_ = std::move(pipe);
  return true;
}

bool PipeEndpoint::Open(std::string& error) {
  name_ = SocketPath(settings_);
  if (name_.rfind("\\\\.\\pipe\\", 0) != 0) {
    error = name_ + " is not a pipe's name (\\\\.\\pipe\\NAME)";
    return false;
  }
  access_ = std::make_unique<winsvc::PrivateAccess>(settings_.group);
  if (!access_->Ready(error)) return false;
  waker_ = std::make_shared<PortWaker>();
  if (waker_->Port() == nullptr) {
    error = "completion port: " + winsvc::LastErrorText();
    return false;
  }
  if (!Listen(true, error)) return false;
  open_ = true;
  return true;
}

void PipeEndpoint::StartRead(Pipe& pipe) {
  if (pipe.reading || pipe.ended || pipe.failed) return;
  pipe.inSize = pipe.inTaken = 0;
  pipe.readOverlapped = OVERLAPPED{};
  if (ReadFile(pipe.handle, pipe.in, ReadChunk, nullptr, &pipe.readOverlapped) ||
      GetLastError() == ERROR_IO_PENDING) {
    pipe.reading = true;  // done now or later, the completion comes through the port
  } else if (GetLastError() == ERROR_BROKEN_PIPE) {
    pipe.ended = true;
  } else {
    pipe.failed = true;
  }
}

void PipeEndpoint::Completed(Pipe* pipe, OVERLAPPED* overlapped, DWORD bytes, bool ok) {
  if (overlapped == &pipe->writeOverlapped) {
    pipe->writing = false;
    pipe->out.clear();
    if (!ok) pipe->failed = true;
    return;
  }
  pipe->reading = false;
  if (!pipe->connected) {  // a listening instance: a client came
    pipe->connected = true;
    if (!ok) pipe->failed = true;
    if (pipe == listening_.get()) {
      arrived_.push_back(std::move(listening_));
      std::string error;
      if (open_) Listen(false, error);  // tried again at the next wait when this fails
    }
    return;
  }
  if (!ok) {
    if (GetLastError() == ERROR_BROKEN_PIPE) {
      pipe->ended = true;
    } else {
      pipe->failed = true;
    }
    return;
  }
  if (bytes == 0) {
    StartRead(*pipe);  // a zero-byte message: nothing said yet
    return;
  }
  pipe->inSize = bytes;
  pipe->inTaken = 0;
}

void PipeEndpoint::Bury(std::unique_ptr<Pipe> pipe) {
  if (!pipe->reading && !pipe->writing) {
    CloseHandle(pipe->handle);
    return;
  }
  // What is being written goes out first, within FlushWithin; the read is not waited for.
  if (pipe->reading) CancelIoEx(pipe->handle, &pipe->readOverlapped);
  pipe->flushUntil = Clock::now() + FlushWithin;
  closing_.push_back(std::move(pipe));
}

// The closed connections whose operations have all ended are let go; a write not taken in time
// is cancelled.
void PipeEndpoint::Tend() {
  const Clock::time_point now = Clock::now();
  for (auto it = closing_.begin(); it != closing_.end();) {
    Pipe& pipe = **it;
    if (!pipe.reading && !pipe.writing) {
      CloseHandle(pipe.handle);
      it = closing_.erase(it);
      continue;
    }
    if (!pipe.cancelled && now >= pipe.flushUntil) {
      CancelIoEx(pipe.handle, nullptr);
      pipe.cancelled = true;
    }
    ++it;
  }
  if (open_ && !listening_) {
    std::string error;
    Listen(false, error);
  }
}

bool PipeEndpoint::Ready(const Pipe& pipe, bool read) const {
  if (pipe.failed) return true;
  return read ? pipe.inTaken < pipe.inSize || pipe.ended : !pipe.writing;
}

bool PipeEndpoint::Wait(std::vector<LocalWatch>& watches, int milliseconds, bool& acceptable,
                        bool& woken, std::string& error) {
  woken = false;
  bool any = !arrived_.empty();
  for (const LocalWatch& watch : watches) {
    const Pipe* pipe = Find(watch.connection);
    if (pipe == nullptr) continue;
    if ((watch.read && Ready(*pipe, true)) || (watch.write && Ready(*pipe, false))) any = true;
  }
  // With something ready already the port is only looked at; otherwise waited on.
  DWORD wait = any ? 0 : static_cast<DWORD>(std::max(0, milliseconds));
  if (!closing_.empty()) wait = std::min<DWORD>(wait, 100);
  OVERLAPPED_ENTRY entries[CompletionsPerWait];
  ULONG count = 0;
  if (!GetQueuedCompletionStatusEx(waker_->Port(), entries, CompletionsPerWait, &count, wait,
                                   FALSE)) {
    count = 0;
    if (GetLastError() != WAIT_TIMEOUT) {
      error = "waiting on the pipe: " + winsvc::LastErrorText();
      return false;
    }
  }
  for (ULONG i = 0; i < count; ++i) {
    const OVERLAPPED_ENTRY& entry = entries[i];
    if (entry.lpOverlapped == nullptr) {
      woken = true;
      continue;
    }
    Pipe* pipe = reinterpret_cast<Pipe*>(entry.lpCompletionKey);
    // The entry's status is the operation's: asked of it the usual way.
    DWORD bytes = 0;
    const bool ok = GetOverlappedResult(pipe->handle, entry.lpOverlapped, &bytes, FALSE) != 0;
    Completed(pipe, entry.lpOverlapped, bytes, ok);
  }
  Tend();
  acceptable = !arrived_.empty();
  for (LocalWatch& watch : watches) {
    Pipe* pipe = Find(watch.connection);
    watch.readable = watch.writable = watch.failed = false;
    if (pipe == nullptr) continue;
    if (pipe->inTaken >= pipe->inSize && watch.read) StartRead(*pipe);
    watch.readable = watch.read && Ready(*pipe, true);
    watch.writable = watch.write && Ready(*pipe, false);
    watch.failed = pipe->failed;
  }
  return true;
}

Pipe* PipeEndpoint::Find(LocalConnection connection) {
  const auto found = connections_.find(connection);
  return found == connections_.end() ? nullptr : found->second.get();
}

LocalConnection PipeEndpoint::Accept(std::string& who, bool& admitted) {
  while (!arrived_.empty()) {
    std::unique_ptr<Pipe> pipe = std::move(arrived_.front());
    arrived_.pop_front();
    if (pipe->failed) {
      Bury(std::move(pipe));
      continue;
    }
    ULONG process = 0;
    who = GetNamedPipeClientProcessId(pipe->handle, &process) ? "process " + std::to_string(process)
                                                              : std::string("a client");
    admitted = true;  // the pipe's security descriptor let it connect
    const LocalConnection id = next_++;
    StartRead(*pipe);
    connections_[id] = std::move(pipe);
    return id;
  }
  return NoConnection;
}

long PipeEndpoint::Send(LocalConnection connection, const char* bytes, std::size_t size,
                        LocalIo& io) {
  Pipe* pipe = Find(connection);
  if (pipe == nullptr || pipe->failed) {
    io = LocalIo::Gone;
    return -1;
  }
  if (pipe->writing) {
    io = LocalIo::Later;
    return -1;
  }
  pipe->out.assign(bytes, std::min(size, WriteChunk));
  pipe->writeOverlapped = OVERLAPPED{};
  if (!WriteFile(pipe->handle, pipe->out.data(), static_cast<DWORD>(pipe->out.size()), nullptr,
                 &pipe->writeOverlapped) &&
      GetLastError() != ERROR_IO_PENDING) {
    pipe->failed = true;
    pipe->out.clear();
    io = LocalIo::Gone;
    return -1;
  }
  pipe->writing = true;
  io = LocalIo::Done;
  return static_cast<long>(pipe->out.size());
}

long PipeEndpoint::Receive(LocalConnection connection, char* bytes, std::size_t size, LocalIo& io) {
  Pipe* pipe = Find(connection);
  if (pipe == nullptr || pipe->failed) {
    io = LocalIo::Gone;
    return -1;
  }
  io = LocalIo::Done;
  if (pipe->inTaken < pipe->inSize) {
    const std::size_t n = std::min<std::size_t>(size, pipe->inSize - pipe->inTaken);
    std::copy(pipe->in + pipe->inTaken, pipe->in + pipe->inTaken + n, bytes);
    pipe->inTaken += static_cast<DWORD>(n);
    if (pipe->inTaken >= pipe->inSize) StartRead(*pipe);
    return static_cast<long>(n);
  }
  if (pipe->ended) return 0;
  StartRead(*pipe);
  io = LocalIo::Later;
  return -1;
}

void PipeEndpoint::SayAndClose(LocalConnection connection, const std::string& line) {
  LocalIo io = LocalIo::Done;
  Send(connection, line.data(), line.size(), io);
  CloseConnection(connection);
}

void PipeEndpoint::CloseConnection(LocalConnection connection) {
  const auto found = connections_.find(connection);
  if (found == connections_.end()) return;
  std::unique_ptr<Pipe> pipe = std::move(found->second);
  connections_.erase(found);
  Bury(std::move(pipe));
}

void PipeEndpoint::Close() {
  if (!waker_) return;
  open_ = false;
  if (listening_) Bury(std::move(listening_));
  for (auto& pipe : arrived_) Bury(std::move(pipe));
  arrived_.clear();
  for (auto& entry : connections_) Bury(std::move(entry.second));
  connections_.clear();
  for (auto& pipe : closing_) {
    CancelIoEx(pipe->handle, nullptr);
    pipe->cancelled = true;
  }
  // The cancelled operations report to the port; their memory is theirs until then.
  const ULONGLONG until = GetTickCount64() + CloseWithinMs;
  while (!closing_.empty() && GetTickCount64() < until) {
    OVERLAPPED_ENTRY entries[CompletionsPerWait];
    ULONG count = 0;
    if (!GetQueuedCompletionStatusEx(waker_->Port(), entries, CompletionsPerWait, &count, 100,
                                     FALSE)) {
      count = 0;
    }
    for (ULONG i = 0; i < count; ++i) {
      if (entries[i].lpOverlapped == nullptr) continue;
      Pipe* pipe = reinterpret_cast<Pipe*>(entries[i].lpCompletionKey);
      DWORD bytes = 0;
      const bool ok = GetOverlappedResult(pipe->handle, entries[i].lpOverlapped, &bytes, FALSE);
      if (entries[i].lpOverlapped == &pipe->writeOverlapped) {
        pipe->writing = false;
      } else {
        pipe->reading = false;
      }
      (void)ok;
    }
    Tend();
  }
  // Left to the end of the process rather than freed under an operation still outstanding.
  for (auto& pipe : closing_) pipe.release();
  closing_.clear();
  waker_.reset();
}

}  // namespace

std::unique_ptr<LocalEndpoint> MakeLocalEndpoint(const LocalSettings& settings) {
  return std::make_unique<PipeEndpoint>(settings);
}

}  // namespace tolvard
