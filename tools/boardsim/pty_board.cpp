// SPDX-License-Identifier: MIT
#include "pty_board.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "board_units.h"

namespace boardsim {
namespace {

constexpr std::size_t MaxCommandLine = 256;  // longer command lines are dropped whole
constexpr int WriteBoundMs = 5000;
constexpr int PieceGateBoundMs = 5000;
constexpr int IdlePollMs = 100;
constexpr int HoldPollMs = 1;  // how soon a held line is held again after the host sets it

using Clock = std::chrono::steady_clock;

int ElapsedMs(Clock::time_point since) {
  return static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

std::string Printable(const std::string& bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    if (c == '\r')
      out += "\\r";
    else if (c == '\n')
      out += "\\n";
    else if (c < 0x20 || c >= 0x7F) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// The unit's location; empty for a number that is no unit.
std::string LocationOf(int unit) {
  const BoardUnit* board = FindBoardUnit(unit);
  return board != nullptr ? board->location : "";
}

}  // namespace

PtyBoard::PtyBoard(int unit) : PtyBoard(LocationOf(unit), {BoardHardware.hardwareId}) {}

PtyBoard::PtyBoard(std::string location, std::vector<std::string> hardwareIds)
    : location_(std::move(location)), hardwareIds_(std::move(hardwareIds)) {}

PtyBoard::~PtyBoard() { Stop(); }

bool PtyBoard::Start(std::string& error) {
  if (masterFd_ >= 0) return true;
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  char name[128] = {};
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 ||
      ptsname_r(master, name, sizeof name) != 0) {
    error = std::string("cannot create a pseudo-terminal: ") + std::strerror(errno);
    if (master >= 0) close(master);
    return false;
  }
  const int slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  termios settings{};
  if (slave < 0 || tcgetattr(slave, &settings) != 0) {
    error = std::string("cannot open ") + name + ": " + std::strerror(errno);
    if (slave >= 0) close(slave);
    close(master);
    return false;
  }
  cfmakeraw(&settings);
  tcsetattr(slave, TCSANOW, &settings);
  fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
  if (pipe2(wakeFds_, O_CLOEXEC | O_NONBLOCK) != 0) {
    error = std::string("cannot create a pipe: ") + std::strerror(errno);
    close(slave);
    close(master);
    return false;
  }
  masterFd_ = master;
  slaveFd_ = slave;
  slavePath_ = name;
  stopping_ = false;
  thread_ = std::thread(&PtyBoard::Run, this);
  return true;
}

void PtyBoard::Stop() {
  // Withdrawn before the terminal goes: while a reader finds the announcement live, its
  // terminal's number cannot have passed to another program.
  Unannounce();
  if (!thread_.joinable()) return;
  stopping_ = true;
  const char wake = 1;
  (void)!write(wakeFds_[1], &wake, 1);
  thread_.join();
  CloseTerminal();
}

void PtyBoard::CloseTerminal() {
  // Closing the master hangs the line up for every host descriptor of the terminal.
  for (int* fd : {&masterFd_, &slaveFd_, &wakeFds_[0], &wakeFds_[1]}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
}

bool PtyBoard::Announce(const std::string& directory, const std::string& name, std::string& error) {
  BoardAnnouncement board;
  board.portName = PortName();
  board.hardwareIds = hardwareIds_;
  board.location = location_;
  std::lock_guard<std::mutex> guard(mutex_);
  if (!announcement_.Publish(directory, name, board, error)) return false;
  announceDirectory_ = directory;
  announceName_ = name;
  return true;
}

void PtyBoard::Unannounce() {
  std::lock_guard<std::mutex> guard(mutex_);
  announcement_.Withdraw();
}

void PtyBoard::Unplug() {
  Stop();
  std::lock_guard<std::mutex> guard(mutex_);
  firmware_.PowerUp();  // what the board does when it comes back
}

bool PtyBoard::Plug(std::string& error) {
  if (!Start(error)) return false;
  std::string directory;
  std::string name;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    directory = announceDirectory_;
    name = announceName_;
  }
  return name.empty() || Announce(directory, name, error);
}

std::string PtyBoard::PortName() const {
  return slavePath_.compare(0, 5, "/dev/") == 0 ? slavePath_.substr(5) : slavePath_;
}

std::string PtyBoard::DevicePath() const { return slavePath_; }

void PtyBoard::SetBehaviour(BoardBehaviour behaviour) {
  std::lock_guard<std::mutex> guard(mutex_);
  behaviour_ = std::move(behaviour);
  const char wake = 1;
  if (wakeFds_[1] >= 0) (void)!write(wakeFds_[1], &wake, 1);
}

bool PtyBoard::Send(const std::string& bytes) {
  Trace(">", bytes);
  return WriteAll(bytes);
}

int PtyBoard::WaitingForHost() const {
  int waiting = 0;
  if (slaveFd_ < 0 || ioctl(slaveFd_, FIONREAD, &waiting) != 0) return -1;
  return waiting;
}

bool PtyBoard::HostSettings(termios& settings) const {
  return slaveFd_ >= 0 && tcgetattr(slaveFd_, &settings) == 0;
}

bool PtyBoard::HostWritesHeld() const {
  termios settings{};
  if (slaveFd_ < 0 || tcgetattr(slaveFd_, &settings) != 0 || (settings.c_iflag & IXON) == 0) {
    return false;
  }
  // Stopped output leaves the terminal no room to write: not writable, for any descriptor.
  pollfd writable{slaveFd_, POLLOUT, 0};
  return poll(&writable, 1, 0) == 0;
}

bool PtyBoard::WaitHostWritesHeld(bool held, int timeoutMs) const {
  const auto start = Clock::now();
  while (HostWritesHeld() != held) {
    if (ElapsedMs(start) >= timeoutMs) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

void PtyBoard::HoldHostWrites() {
  if (HostWritesHeld()) return;
  // Settings made through the master apply to the terminal's other side, the host's.
  termios settings{};
  if (tcgetattr(masterFd_, &settings) != 0) return;
  if ((settings.c_iflag & IXON) == 0) {
    settings.c_iflag |= IXON;
    if (tcsetattr(masterFd_, TCSANOW, &settings) != 0) return;
  }
  // XOFF is whatever the terminal takes as its stop character: 0x13 as it comes, but a host
  // may set another (Wine sets the one its line settings name).
  Send(std::string(1, static_cast<char>(settings.c_cc[VSTOP])));
}

void PtyBoard::ReleaseHostWrites() {
  termios settings{};
  if (tcgetattr(masterFd_, &settings) != 0) return;
  settings.c_iflag &= ~static_cast<tcflag_t>(IXON);  // turning it off restarts the output
  tcsetattr(masterFd_, TCSANOW, &settings);
}

std::vector<std::string> PtyBoard::ReceivedLines() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return lines_;
}

bool PtyBoard::WaitForReceived(std::size_t count, int timeoutMs) const {
  std::unique_lock<std::mutex> guard(mutex_);
  return received_.wait_for(guard, std::chrono::milliseconds(timeoutMs),
                            [&] { return lines_.size() >= count; });
}

void PtyBoard::SetTrace(TraceSink sink) {
  std::lock_guard<std::mutex> guard(mutex_);
  trace_ = std::move(sink);
}

void PtyBoard::Trace(const char* direction, const std::string& text) {
  TraceSink sink;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    sink = trace_;
  }
  if (sink) sink(direction, Printable(text));
}

bool PtyBoard::Pause(unsigned milliseconds) {
  const auto start = Clock::now();
  while (!stopping_) {
    const int left = static_cast<int>(milliseconds) - ElapsedMs(start);
    if (left <= 0) return true;
    pollfd wake{wakeFds_[0], POLLIN, 0};
    poll(&wake, 1, left);
    char drained[16];
    while (read(wakeFds_[0], drained, sizeof drained) > 0) {
    }
  }
  return false;
}

bool PtyBoard::WriteAll(const std::string& bytes) {
  std::size_t done = 0;
  const auto start = Clock::now();
  while (done < bytes.size() && !stopping_ && ElapsedMs(start) < WriteBoundMs) {
    const ssize_t n = write(masterFd_, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      pollfd ready{masterFd_, POLLOUT, 0};
      poll(&ready, 1, 20);
    } else {
      return false;
    }
  }
  return done == bytes.size();
}

std::string PtyBoard::ComposeReply(const std::string& line, const BoardBehaviour& behaviour) {
  FirmwareReply reply;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    reply = firmware_.Handle(line);
  }
  if (behaviour.status) reply.status = *behaviour.status;
  if (behaviour.data) {
    reply.hasData = true;
    reply.data = *behaviour.data;
  }
  std::string wire = line + behaviour.lineEnd + reply.status + behaviour.lineEnd;
  if (reply.hasData) wire += reply.data + behaviour.lineEnd;
  return behaviour.rewrite ? behaviour.rewrite(line, wire) : wire;
}

void PtyBoard::HandleLine(const std::string& line) {
  Answer(line);
  ++answered_;
}

void PtyBoard::Answer(const std::string& line) {
  BoardBehaviour behaviour;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    lines_.push_back(line);
    behaviour = behaviour_;
  }
  received_.notify_all();
  Trace("<", line);
  if (behaviour.silent || behaviour.flood || behaviour.holdHostWrites) return;
  const std::string wire = ComposeReply(line, behaviour);
  if (behaviour.replyDelayMs > 0 && !Pause(behaviour.replyDelayMs)) return;
  std::size_t from = 0;
  std::vector<std::size_t> cuts = behaviour.splitAt;
  cuts.push_back(wire.size());
  for (std::size_t cut : cuts) {
    if (cut <= from || cut > wire.size()) continue;
    if (from > 0) {
      if (behaviour.nextPieceReady) {
        const auto start = Clock::now();
        while (!behaviour.nextPieceReady() && ElapsedMs(start) < PieceGateBoundMs) {
          if (!Pause(1)) return;
        }
      } else if (!Pause(behaviour.pieceGapMs)) {
        return;
      }
    }
    if (!Send(wire.substr(from, cut - from))) return;
    from = cut;
  }
}

void PtyBoard::Run() {
  std::string line;
  bool overlong = false;
  const std::string filler(1024, 'x');
  bool holding = false;
  while (!stopping_) {
    bool flood = false;
    bool hold = false;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      flood = behaviour_.flood;
      hold = behaviour_.holdHostWrites;
    }
    if (hold) {
      HoldHostWrites();
    } else if (holding) {
      ReleaseHostWrites();
    }
    holding = hold;
    pollfd fds[2] = {{masterFd_, static_cast<short>(POLLIN | (flood ? POLLOUT : 0)), 0},
                     {wakeFds_[0], POLLIN, 0}};
    if (poll(fds, 2, hold ? HoldPollMs : IdlePollMs) < 0 && errno != EINTR) break;
    if (fds[1].revents & POLLIN) {
      char drained[16];
      while (read(wakeFds_[0], drained, sizeof drained) > 0) {
      }
    }
    if (fds[0].revents & POLLIN) {
      char bytes[256];
      const ssize_t n = read(masterFd_, bytes, sizeof bytes);
      for (ssize_t i = 0; i < n; ++i) {
        const char c = bytes[i];
        if (c == '\r' || c == '\n') {
          if (!line.empty() && !overlong) HandleLine(line);
          line.clear();
          overlong = false;
        } else if (line.size() < MaxCommandLine) {
          line.push_back(c);
        } else {
          overlong = true;
        }
      }
    }
    if (flood && (fds[0].revents & POLLOUT)) {
      (void)!write(masterFd_, filler.data(), filler.size());
    }
  }
}

}  // namespace boardsim
