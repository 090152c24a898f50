// tolvar-boardsim: simulated I/O boards on pseudo-terminals, announced so the library finds
// them, driven from standard input or a control socket.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "board_announcements.h"
#include "control.h"
#include "control_socket.h"
#include "pty_board.h"

namespace {

constexpr int kExitUsage = 2;
constexpr int kExitFailure = 1;
constexpr std::size_t kMaxControlLine = 512;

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

int Usage(FILE* to, int status) {
  std::fputs(
      "usage: tolvar-boardsim [--unit 1|2|both] [--trace] [--control SOCKET] [--no-announce]\n"
      "       tolvar-boardsim send SOCKET COMMAND...\n"
      "Serves simulated boards on pseudo-terminals and announces them for the library.\n"
      "Control lines come on standard input and on SOCKET; 'help' lists them.\n",
      to);
  return status;
}

struct Client {
  int fd;
  std::string pending;
};

// Takes complete lines out of pending, answering each on fd (or printing it for stdin).
void ServeLines(std::string& pending, boardsim::BoardControl& control, int replyFd) {
  for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
    std::string line = pending.substr(0, end);
    pending.erase(0, end + 1);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    const std::string reply = control.Execute(line) + "\n";
    if (replyFd >= 0) {
      (void)!write(replyFd, reply.data(), reply.size());
    } else {
      Print(reply.substr(0, reply.size() - 1));
    }
  }
  if (pending.size() > kMaxControlLine) pending.clear();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "send") {
    if (args.size() < 3) return Usage(stderr, kExitUsage);
    std::string line;
    for (std::size_t i = 2; i < args.size(); ++i) line += (i > 2 ? " " : "") + args[i];
    return SendControlLine(args[1], line);
  }
  std::vector<int> units = {1, 2};
  bool trace = false;
  bool announce = true;
  std::string controlPath;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "-h" || args[i] == "--help") return Usage(stdout, 0);
    if (args[i] == "--trace") {
      trace = true;
    } else if (args[i] == "--no-announce") {
      announce = false;
    } else if (args[i] == "--unit" && i + 1 < args.size()) {
      const std::string unit = args[++i];
      if (unit == "1" || unit == "2") {
        units = {std::stoi(unit)};
      } else if (unit == "both") {
        units = {1, 2};
      } else {
        return Usage(stderr, kExitUsage);
      }
    } else if (args[i] == "--control" && i + 1 < args.size()) {
      controlPath = args[++i];
    } else {
      std::fprintf(stderr, "tolvar-boardsim: unknown argument %s\n", args[i].c_str());
      return Usage(stderr, kExitUsage);
    }
  }

  if (pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return kExitFailure;
  signal(SIGINT, OnSignal);
  signal(SIGTERM, OnSignal);
  signal(SIGHUP, OnSignal);
  signal(SIGPIPE, SIG_IGN);

  const std::string directory = DefaultAnnounceDirectory();
  std::vector<std::unique_ptr<boardsim::PtyBoard>> boards;
  boardsim::BoardControl control;
  for (int unit : units) {
    auto board = std::make_unique<boardsim::PtyBoard>(unit);
    std::string error;
    if (!board->Start(error) ||
        (announce && !board->Announce(directory, "unit" + std::to_string(unit) + "-" +
                                                     std::to_string(getpid()), error))) {
      std::fprintf(stderr, "tolvar-boardsim: unit %d: %s\n", unit, error.c_str());
      return kExitFailure;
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

  int listener = -1;
  if (!controlPath.empty()) {
    std::string error;
    listener = ListenOn(controlPath, error);
    if (listener < 0) {
      std::fprintf(stderr, "tolvar-boardsim: %s\n", error.c_str());
      return kExitFailure;
    }
  }
  Print(announce ? "ready, announced in " + directory : "ready");

  bool readStdin = true;
  std::string stdinPending;
  std::vector<Client> clients;
  for (bool running = true; running;) {
    std::vector<pollfd> fds = {{signalPipe[0], POLLIN, 0},
                               {readStdin ? STDIN_FILENO : -1, POLLIN, 0},
                               {listener, POLLIN, 0}};
    for (const Client& client : clients) fds.push_back({client.fd, POLLIN, 0});
    if (poll(fds.data(), fds.size(), 1000) < 0 && errno != EINTR) break;
    if (fds[0].revents != 0) break;
    if (fds[1].revents != 0) {
      char bytes[256];
      const ssize_t n = read(STDIN_FILENO, bytes, sizeof bytes);
      if (n <= 0) {
        readStdin = false;  // standard input closed: go on serving until signalled
      } else {
        stdinPending.append(bytes, static_cast<std::size_t>(n));
        ServeLines(stdinPending, control, -1);
      }
    }
    if (fds[2].revents != 0) {
      const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) clients.push_back({fd, ""});
    }
    for (std::size_t i = 0; i + 3 < fds.size(); ++i) {
      if (fds[i + 3].revents == 0) continue;
      Client& client = clients[i];
      char bytes[256];
      const ssize_t n = read(client.fd, bytes, sizeof bytes);
      if (n <= 0) {
        close(client.fd);
        client.fd = -1;
        continue;
      }
      client.pending.append(bytes, static_cast<std::size_t>(n));
      ServeLines(client.pending, control, client.fd);
    }
    std::vector<Client> open;
    for (const Client& client : clients) {
      if (client.fd >= 0) open.push_back(client);
    }
    clients.swap(open);
  }
  for (const Client& client : clients) close(client.fd);
  if (listener >= 0) {
    close(listener);
    unlink(controlPath.c_str());
  }
  boards.clear();  // withdraws the announcements and hangs the lines up
  Print("stopped");
  return 0;
}
