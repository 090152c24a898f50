// SPDX-License-Identifier: MIT
// A simulated board on a pseudo-terminal: owns the master side, answers on a thread of its
// own with the firmware model, and behaves as a test tells it to (late, split, silent, wrong,
// flooding, unplugged).
#pragma once

#include <termios.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "announcement_writer.h"
#include "firmware.h"

namespace boardsim {

struct BoardBehaviour {
  unsigned replyDelayMs = 0;          // before the reply is written
  std::string lineEnd = "\r\n";       // after each reply line
  bool silent = false;                // no reply at all
  std::optional<std::string> status;  // replaces the status line
  std::optional<std::string> data;    // replaces the data line, or adds one to a setting
  // Rewrites the whole reply: (command line, wire bytes) -> wire bytes.
  std::function<std::string(const std::string&, const std::string&)> rewrite;
  std::vector<std::size_t> splitAt;  // the reply goes out in pieces, cut at these offsets
  // Awaited (for up to 5 s) before each further piece; without it, pieceGapMs passes.
  std::function<bool()> nextPieceReady;
  unsigned pieceGapMs = 20;
  bool flood = false;  // filler bytes without any line end, without pause
  // Stops taking data, as a board whose firmware holds the line: turns XON/XOFF flow control
  // on for the host's side of the terminal and sends XOFF (the terminal's stop character),
  // again whenever the host sets its line anew, so the host's writes cannot go out; nothing
  // is answered. Leaving it turns the flow control off again, which lets the host write.
  bool holdHostWrites = false;
};

// What the board saw and said, for --trace: direction is "<" (received) or ">" (sent).
using TraceSink = std::function<void(const char* direction, const std::string& text)>;

class PtyBoard {
 public:
  // A board of a unit of the unit table, with the board's hardware id and the unit's location.
  explicit PtyBoard(int unit);
  PtyBoard(std::string location, std::vector<std::string> hardwareIds);
  ~PtyBoard();
  PtyBoard(const PtyBoard&) = delete;
  PtyBoard& operator=(const PtyBoard&) = delete;

  // Creates the pseudo-terminal and starts answering; false with error on failure.
  bool Start(std::string& error);
  void Stop();

  // Announces the board in directory under name (re-announced after a plug), or withdraws it.
  bool Announce(const std::string& directory, const std::string& name, std::string& error);
  void Unannounce();

  // Unplug hangs the line up (the host side sees the hang-up) and withdraws the announcement;
  // Plug comes back on a new pseudo-terminal, outputs at their default.
  void Unplug();
  bool Plug(std::string& error);
  bool Plugged() const { return masterFd_ >= 0; }

  std::string PortName() const;    // below /dev, e.g. "pts/4"
  std::string DevicePath() const;  // e.g. "/dev/pts/4"
  const std::string& Location() const { return location_; }

  void SetBehaviour(BoardBehaviour behaviour);
  // Writes bytes to the host now, outside any reply.
  bool Send(const std::string& bytes);
  // Bytes written to the host that it has not read yet.
  int WaitingForHost() const;
  // The line settings the host left on the terminal.
  bool HostSettings(termios& settings) const;
  // Whether the host's side can write nothing now: XON/XOFF on and XOFF taken.
  bool HostWritesHeld() const;
  // Waits (up to timeoutMs) until HostWritesHeld() is held (true) or not (false).
  bool WaitHostWritesHeld(bool held, int timeoutMs) const;

  // Command lines received, in order.
  std::vector<std::string> ReceivedLines() const;
  // Command lines whose reply has been written whole (or that get none).
  std::size_t Answered() const { return answered_.load(); }
  // Waits (up to timeoutMs) until at least count lines have been received.
  bool WaitForReceived(std::size_t count, int timeoutMs) const;
  void SetTrace(TraceSink sink);

  // The firmware, under the board's lock.
  template <typename F>
  auto WithFirmware(F f) {
    std::lock_guard<std::mutex> guard(mutex_);
    return f(firmware_);
  }

 private:
  void Run();
  void HandleLine(const std::string& line);
  void Answer(const std::string& line);
  std::string ComposeReply(const std::string& line, const BoardBehaviour& behaviour);
  bool WriteAll(const std::string& bytes);
  bool Pause(unsigned milliseconds);  // false when stopping
  void Trace(const char* direction, const std::string& text);
  void CloseTerminal();
  void HoldHostWrites();     // on the board's thread, while holdHostWrites is set
  void ReleaseHostWrites();  // on the board's thread, once it is no longer set

  std::string location_;
  std::vector<std::string> hardwareIds_;
  int masterFd_ = -1;
  int slaveFd_ = -1;  // held open, raw, so the terminal keeps its settings between opens
  int wakeFds_[2] = {-1, -1};
  std::string slavePath_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> answered_{0};

  mutable std::mutex mutex_;  // firmware, behaviour, received lines, trace, announcement
  mutable std::condition_variable received_;
  Firmware firmware_;
  BoardBehaviour behaviour_;
  std::vector<std::string> lines_;
  TraceSink trace_;
  PublishedAnnouncement announcement_;
  std::string announceDirectory_;  // where and as what to announce again after a plug
  std::string announceName_;
};

}  // namespace boardsim
