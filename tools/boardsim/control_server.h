// SPDX-License-Identifier: MIT
// The clients of the control socket, served from the simulator's one poll loop.
//
// Nothing here blocks, so no client can hold up another or the loop's signal handling: every
// client is non-blocking and gets at most ReadChunk bytes read per turn; its replies wait in
// a queue of their own, and a client that leaves more than MaxUnreadReplies unread is
// dropped. At most MaxClients are served at once (a further one is told so and closed), and a
// client that completes no line for the idle limit (idle, or holding a partial line) is told so
// and closed, so idle clients cannot keep the owner out. Only the simulator's own user and
// root are served, and when the process is out of descriptors new connections wait in the
// backlog while the listener rests instead of being polled.
#pragma once

#include <poll.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "control.h"
#include "control_lines.h"

namespace boardsim {

class ControlServer {
 public:
  static constexpr std::size_t MaxClients = 32;
  static constexpr std::size_t MaxUnreadReplies = 64 * 1024;
  static constexpr std::size_t ReadChunk = 1024;
  static constexpr int RestMs = 100;  // the listener's rest when out of descriptors
  static constexpr std::chrono::milliseconds DefaultIdleLimit{30000};

  ControlServer(int listener, BoardControl& control,
                std::chrono::milliseconds idleLimit = DefaultIdleLimit)
      : listener_(listener), control_(control), idleLimit_(idleLimit) {}
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // Appends the descriptors to wait on to fds; returns the longest the wait may last in ms
  // (-1: no limit of the server's own).
  int Prepare(std::vector<pollfd>& fds);
  // Serves what the wait reported, and closes clients idle for too long; ready points at the
  // entries the last Prepare appended (called after a wait that timed out as well).
  void Serve(const pollfd* ready);

 private:
  using Clock = std::chrono::steady_clock;
  struct Client {
    int fd = -1;
    Clock::time_point lastLine;  // when it connected or last completed a line
    ControlLines lines;
    std::string unread;       // replies the client has not taken yet
    bool inputEnded = false;  // it sent all it will: close once its replies are out
  };

  void AcceptWaiting();
  void Refuse(int fd, const std::string& why);
  // False when the client is done with, or to be dropped.
  bool ServeClient(Client& client, short events);
  bool Flush(Client& client);

  int listener_;
  BoardControl& control_;
  std::chrono::milliseconds idleLimit_;
  std::vector<Client> clients_;
  Clock::time_point restUntil_{};
  bool resting_ = false;
};

}  // namespace boardsim
