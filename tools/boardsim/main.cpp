// SPDX-License-Identifier: MIT
// tolvar-boardsim: simulated I/O boards on pseudo-terminals, announced so the library finds
// them, driven from standard input or a control socket.
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "announcement_writer.h"
#include "board_units.h"
#include "control.h"
#include "control_lines.h"
#include "control_server.h"
#include "control_socket.h"
#include "pty_board.h"
#include "tool_options.h"
#include "unit_text.h"

namespace {

constexpr int ExitFailure = 1;

int signalPipe[2] = {-1, -1};
std::mutex outputMutex;

void OnSignal(int) {
  const char byte = 1;
  (void)!write(signalPipe[1], &byte, 1);
}

void Print(const std::string& line) {
  std::lock_guard<std::mutex> guard(outputMutex);
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::string Synopsis() {
  return "usage: tolvar-boardsim [--unit " + UnitChoices("|", "|") +
         "|both] [--trace] [--control SOCKET] [--control-idle SECONDS]\n"
         "                       [--no-announce]\n"
         "       tolvar-boardsim send SOCKET COMMAND...\n"
         "       tolvar-boardsim units\n";
}

// A positive number of seconds, at most a day, to the millisecond.
bool ParseSeconds(const std::string& text, std::chrono::milliseconds& duration) {
  char* end = nullptr;
  errno = 0;
  const double seconds = std::strtod(text.c_str(), &end);
  if (text.empty() || *end != '\0' || errno != 0 || !(seconds >= 0.001 && seconds <= 86400)) {
    return false;
  }
  duration = std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
  return true;
}

// Replies to standard input's lines go to standard output.
void ServeStdin(boardsim::ControlLines& lines, const char* bytes, std::size_t count,
                boardsim::BoardControl& control) {
  lines.Feed(bytes, count, [&](const std::string& line, bool overlong) {
    Print(overlong ? boardsim::OverlongLineReply() : control.Execute(line));
  });
}

// Says which announcement directory could not be used and what the user can do about it.
void ExplainAnnounceDirectory(const std::string& directory, const std::string& error) {
  std::string why;
  struct stat found {};
  if (lstat(directory.c_str(), &found) == 0) {
    if (!S_ISDIR(found.st_mode)) {
      why = "it is not a directory";
    } else if (found.st_uid != geteuid()) {
      const passwd* owner = getpwuid(found.st_uid);
      const std::string name = owner != nullptr ? std::string(owner->pw_name) + " " : "";
      why = "it belongs to " + name + "(uid " + std::to_string(found.st_uid) + "), not to uid " +
            std::to_string(geteuid());
    } else if ((found.st_mode & 0022) != 0) {
      why = "others may write in it";
    }
  }
  std::fprintf(stderr,
               "tolvar-boardsim: cannot announce boards in %s: %s\n"
               "  Set XDG_RUNTIME_DIR to a private directory of yours (boards are then announced "
               "in $XDG_RUNTIME_DIR/tolvar),\n"
               "  or remove %s (or have its owner remove it), or start with --no-announce.\n",
               directory.c_str(), why.empty() ? error.c_str() : why.c_str(), directory.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int32_t> units = AllUnits();
  bool trace = false;
  bool announce = true;  // not --no-announce
  std::string controlPath;
  std::string unitText;
  std::string idleText;
  std::chrono::milliseconds controlIdle = boardsim::ControlServer::DefaultIdleLimit;

  CLI::App app(
      "Serves simulated boards on pseudo-terminals and announces them for the library.\n"
      "Control lines come on standard input and on SOCKET; 'help' lists them. A SOCKET client\n"
      "that completes no line for SECONDS (default 30) is closed.",
      "tolvar-boardsim");
  tooloptions::Prepare(app, Synopsis());
  app.add_option("-u,--unit", unitText, "the units to serve (default both)")
      ->type_name(UnitChoices("|", "|") + "|both");
  app.add_flag("-t,--trace", trace, "print every line on the wire");
  app.add_option("-c,--control", controlPath, "also take control lines on this Unix socket")
      ->type_name("SOCKET");
  app.add_option("--control-idle", idleText,
                 "close a control client that completes no line for SECONDS (default 30)")
      ->type_name("SECONDS");
  bool noAnnounce = false;
  app.add_flag("-n,--no-announce", noAnnounce, "serve the terminals without announcing them");
  app.footer(
      "Exit status: 0 stopped by a signal, 1 a board or the control socket could not be\n"
      "started, 2 usage error.");
  CLI::App* send = app.add_subcommand("send", "send one control line to the simulator on SOCKET");
  send->prefix_command();  // the words after SOCKET are the line's, whatever they look like
  send->footer(
      "usage: tolvar-boardsim send SOCKET COMMAND...\n"
      "Joins the words into one control line, sends it to the simulator listening on\n"
      "SOCKET and prints the answer: exit status 0 when it begins with 'ok'.");
  CLI::App* listUnits = app.add_subcommand(
      "units", "list every unit a board can be, with its location and hardware id");
  app.require_subcommand(0, 1);

  const int parsed = tooloptions::Parse(app, std::vector<std::string>(argv + 1, argv + argc), [&] {
    if (!unitText.empty() && !ParseUnits(unitText, units)) {
      throw tooloptions::UsageError{"--unit takes " + UnitChoices(", ", ", ") + " or both, not '" +
                                    unitText + "'"};
    }
    if (!idleText.empty() && !ParseSeconds(idleText, controlIdle)) {
      throw tooloptions::UsageError{"--control-idle takes seconds from 0.001 to 86400, not '" +
                                    idleText + "'"};
    }
    if (send->parsed() && send->remaining().size() < 2) {
      throw tooloptions::UsageError{"send takes a SOCKET and a COMMAND"};
    }
  });
  if (parsed >= 0) return parsed;
  announce = !noAnnounce;

  if (send->parsed()) {
    const std::vector<std::string> words = send->remaining();
    std::string line;
    for (std::size_t i = 1; i < words.size(); ++i) line += (i > 1 ? " " : "") + words[i];
    return SendControlLine(words[0], line);
  }
  if (listUnits->parsed()) {
    for (const BoardUnit& unit : BoardUnits) {
      std::printf("unit %d %s %s\n", static_cast<int>(unit.number), unit.location,
                  BoardHardware.hardwareId);
    }
    return 0;
  }

  if (pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return ExitFailure;
  signal(SIGINT, OnSignal);
  signal(SIGTERM, OnSignal);
  signal(SIGHUP, OnSignal);
  signal(SIGPIPE, SIG_IGN);

  const std::string directory = DefaultAnnounceDirectory();
  if (announce) {
    std::string error;
    if (!boardsim::EnsureAnnounceDirectory(directory, error)) {
      ExplainAnnounceDirectory(directory, error);
      return ExitFailure;
    }
    boardsim::RemoveStaleAnnouncements(directory);  // left by simulators that were killed
  }
  // Before any board is announced, so a simulator that may not listen announces nothing.
  ControlListener listener;
  if (!controlPath.empty()) {
    std::string error;
    if (!listener.Open(controlPath, error)) {
      std::fprintf(stderr, "tolvar-boardsim: %s\n", error.c_str());
      return ExitFailure;
    }
  }
  std::vector<std::unique_ptr<boardsim::PtyBoard>> boards;
  boardsim::BoardControl control;
  for (int32_t unit : units) {
    auto board = std::make_unique<boardsim::PtyBoard>(unit);
    std::string error;
    if (!board->Start(error) ||
        (announce &&
         !board->Announce(directory, "unit" + std::to_string(unit) + "-" + std::to_string(getpid()),
                          error))) {
      std::fprintf(stderr, "tolvar-boardsim: unit %d: %s\n", unit, error.c_str());
      return ExitFailure;
    }
    if (trace) {
      board->SetTrace([unit](const char* direction, const std::string& text) {
        Print("unit " + std::to_string(unit) + " " + direction + " " + text);
      });
    }
    Print("unit " + std::to_string(unit) + " " + board->DevicePath() + " " + board->Location());
    control.Add(unit, board.get());
    boards.push_back(std::move(board));
  }

  Print(announce ? "ready, announced in " + directory : "ready");

  bool readStdin = true;
  boardsim::ControlLines stdinLines;
  boardsim::ControlServer server(listener.Fd(), control, controlIdle);
  for (;;) {
    std::vector<pollfd> fds = {{signalPipe[0], POLLIN, 0},
                               {readStdin ? STDIN_FILENO : -1, POLLIN, 0}};
    const int waitMs = server.Prepare(fds);
    const int ready = poll(fds.data(), fds.size(), waitMs);
    if (ready < 0 && errno != EINTR) break;
    if (ready < 0) continue;  // a wait that timed out still lets the server close idle clients
    if (fds[0].revents != 0) break;  // a signal: stop at once
    if (fds[1].revents != 0) {
      char bytes[256];
      const ssize_t n = read(STDIN_FILENO, bytes, sizeof bytes);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        readStdin = false;  // standard input closed: go on serving until signalled
      } else if (n > 0) {
        ServeStdin(stdinLines, bytes, static_cast<std::size_t>(n), control);
      }
    }
    server.Serve(fds.data() + 2);
  }
  listener.Close();
  boards.clear();  // withdraws the announcements and hangs the lines up
  Print("stopped");
  return 0;
}
