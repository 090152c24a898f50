// SPDX-License-Identifier: MIT
// tolvar-fleetsim: many machines on one MQTT broker, each publishing as tolvard does (below
// PREFIX/MACHINE, its status and will, its units' retained state), their inputs changing at a
// given rate, for tests and benchmarks of what reads a whole fleet.
#include <mosquitto.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "fleet_options.h"
#include "machine_id.h"
#include "machine_loop.h"
#include "number_text.h"
#include "secret_file.h"
#include "tool_options.h"

namespace {

using fleetsim::ControlCommand;
using fleetsim::FleetOptions;

constexpr int ExitFailure = 1;
constexpr std::size_t MostControlLine = 256;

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

const char* Synopsis() {
  return "usage: tolvar-fleetsim [--host HOST] [--port PORT] [--prefix PREFIX] [--names NAME]\n"
         "                       [--first N] [--machines N] [--units 1|2] [--rate PER_SECOND]\n"
         "                       [--threads N] [--connect-rate PER_SECOND] [--keepalive S]\n"
         "                       [--username NAME --password-file FILE] [--duration S]\n"
         "                       [--control]\n";
}

const char* Description() {
  return "Plays --machines machines NAME-0001, NAME-0002, ... on the broker, each with its own\n"
         "connection, publishing below PREFIX/MACHINE exactly what tolvard publishes, with the\n"
         "same will. Each machine's inputs change --rate times a second on average, one bit of\n"
         "one unit at a random time; the output commands are carried out and answered.\n"
         "With --control it takes lines on standard input: 'drop MACHINE' (its connection cut\n"
         "without a word: the broker sends its will), 'revive MACHINE', 'inputs MACHINE UNIT\n"
         "VALUE', 'quit'. It prints 'ready N' once every machine has published in full, 'dropped\n"
         "M' and 'online M' as connections end and come back, 'dout M UNIT 0xHH' for each output\n"
         "command, and a summary at the end. It runs until --duration, SIGTERM or SIGINT, or\n"
         "the end of standard input with --control; every machine then says offline.\n";
}

std::string MachineName(const FleetOptions& options, int number) {
  const int last = options.first + options.machines - 1;
  const int width = std::max(4, static_cast<int>(std::to_string(last).size()));
  char digits[32];
  std::snprintf(digits, sizeof digits, "%0*d", width, number);
  return options.names + "-" + digits;
}

// As many sockets as the machines need, and the broker's own: up to the hard limit.
void RaiseDescriptorLimit(int machines) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  const rlim_t wanted = static_cast<rlim_t>(machines) + 64;
  if (limit.rlim_cur >= wanted) return;
  limit.rlim_cur = std::min(limit.rlim_max, wanted);
  setrlimit(RLIMIT_NOFILE, &limit);
}

struct Placement {
  std::size_t loop = 0;
  std::size_t machine = 0;
};

// One control line carried out, or its error said.
bool Control(const std::string& line, const std::map<std::string, Placement>& where,
             std::vector<std::unique_ptr<fleetsim::MachineLoop>>& loops) {
  std::istringstream words(line);
  std::string verb, name;
  words >> verb;
  if (verb.empty()) return true;
  if (verb == "quit") return false;
  words >> name;
  const auto found = where.find(name);
  if (verb != "drop" && verb != "revive" && verb != "inputs") {
    Print("error: unknown command '" + verb + "' (drop, revive, inputs, quit)");
    return true;
  }
  if (found == where.end()) {
    Print("error: no machine '" + name + "'");
    return true;
  }
  ControlCommand command;
  command.machine = found->second.machine;
  if (verb == "drop") command.kind = ControlCommand::Kind::Drop;
  if (verb == "revive") command.kind = ControlCommand::Kind::Revive;
  if (verb == "inputs") {
    std::string unit, value;
    words >> unit >> value;
    uint32_t number = 0;
    if ((unit != "1" && unit != "2") || !ParseNumber(value, 0xFFFF, number)) {
      Print("error: inputs MACHINE UNIT VALUE: unit 1 or 2, value 0 to 0xFFFF");
      return true;
    }
    command.kind = ControlCommand::Kind::Inputs;
    command.unit = unit == "1" ? 1 : 2;
    command.value = static_cast<uint16_t>(number);
  }
  loops[found->second.loop]->Post(command);
  return true;
}

// Until a signal, the duration, or (with control) quit or the end of standard input.
void Wait(const FleetOptions& options, const std::map<std::string, Placement>& where,
          std::vector<std::unique_ptr<fleetsim::MachineLoop>>& loops) {
  const auto deadline = std::chrono::steady_clock::now() + options.duration;
  std::string line;
  bool reading = options.control;
  for (;;) {
    int wait = 1000;
    if (options.duration.count() > 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return;
      wait = static_cast<int>(std::min<long>(left.count(), 1000));
    }
    pollfd fds[2] = {{signalPipe[0], POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    if (poll(fds, reading ? 2 : 1, wait) < 0 && errno != EINTR) return;
    if (fds[0].revents != 0) return;
    if (!reading || fds[1].revents == 0) continue;
    char bytes[512];
    const ssize_t got = read(STDIN_FILENO, bytes, sizeof bytes);
    if (got <= 0) return;
    for (ssize_t i = 0; i < got; ++i) {
      if (bytes[i] != '\n') {
        if (line.size() < MostControlLine) line.push_back(bytes[i]);
        continue;
      }
      if (!Control(line, where, loops)) return;
      line.clear();
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  FleetOptions options;
  double durationSeconds = 0;
  CLI::App app{"", "tolvar-fleetsim"};
  tooloptions::Prepare(app, Synopsis());
  app.description(Description());
  app.add_option("--host", options.host, "the broker (default localhost)");
  app.add_option("--port", options.port, "its port (default 1883)")->check(CLI::Range(1, 65535));
  app.add_option("--prefix", options.prefix, "the topics' prefix (default tolvar)");
  app.add_option("--names", options.names, "the machine ids' start (default sim)");
  app.add_option("--first", options.first, "the first machine's number (default 1)")
      ->check(CLI::Range(0, 99999999));
  app.add_option("--machines", options.machines, "how many (default 1)")
      ->check(CLI::Range(1, 100000));
  app.add_option("--units", options.units, "units of each machine (default 2)")
      ->check(CLI::Range(1, 2));
  app.add_option("--rate", options.rate,
                 "input changes a second of each machine, on average (default 1; 0: none)")
      ->check(CLI::Range(0.0, 1000.0));
  app.add_option("--threads", options.threads, "network threads (default 2)")
      ->check(CLI::Range(1, 64));
  app.add_option("--connect-rate", options.connectRate,
                 "connections begun a second at most (default 1000)")
      ->check(CLI::Range(1, 100000));
  app.add_option("--keepalive", options.keepaliveSeconds, "MQTT keep-alive, s (default 30)")
      ->check(CLI::Range(5, 3600));
  app.add_option("--username", options.username, "log in with this name");
  app.add_option("--password-file", options.passwordFile,
                 "the password: the first line of this private file");
  app.add_option("--duration", durationSeconds, "seconds to run (default: until stopped)")
      ->check(CLI::Range(0.0, 86400.0 * 365));
  app.add_flag("--control", options.control, "take control lines on standard input");
  const int parsed = tooloptions::Parse(app, std::vector<std::string>(argv + 1, argv + argc), [&] {
    if (!options.passwordFile.empty() && options.username.empty()) {
      throw tooloptions::UsageError{"--password-file needs --username"};
    }
    if (!tolvard::ValidMachineId(MachineName(options, options.first + options.machines - 1))) {
      throw tooloptions::UsageError{"--names '" + options.names +
                                    "' gives no machine id (letters, digits, _ and -, 64 at most)"};
    }
  });
  if (parsed >= 0) return parsed;
  options.duration = std::chrono::milliseconds(std::llround(durationSeconds * 1000));
  options.threads = std::min(options.threads, options.machines);

  std::string password;
  if (!options.passwordFile.empty()) {
    try {
      password = ReadSecretFile("password file", options.passwordFile);
    } catch (const SecretFileError& failure) {
      std::fprintf(stderr, "tolvar-fleetsim: %s\n", failure.message.c_str());
      return ExitFailure;
    }
  }
  RaiseDescriptorLimit(options.machines);
  if (pipe(signalPipe) != 0) {
    std::fprintf(stderr, "tolvar-fleetsim: %s\n", std::strerror(errno));
    return ExitFailure;
  }
  signal(SIGTERM, OnSignal);
  signal(SIGINT, OnSignal);
  signal(SIGPIPE, SIG_IGN);
  mosquitto_lib_init();

  fleetsim::FleetTally tally;
  std::vector<std::vector<std::unique_ptr<fleetsim::SimMachine>>> shares(options.threads);
  std::map<std::string, Placement> where;
  for (int i = 0; i < options.machines; ++i) {
    const std::string name = MachineName(options, options.first + i);
    auto machine = std::make_unique<fleetsim::SimMachine>(name, options, password, tally, Print);
    std::string error;
    if (!machine->Configure(error)) {
      std::fprintf(stderr, "tolvar-fleetsim: %s\n", error.c_str());
      return ExitFailure;
    }
    const std::size_t loop = static_cast<std::size_t>(i % options.threads);
    where[name] = Placement{loop, shares[loop].size()};
    shares[loop].push_back(std::move(machine));
  }
  std::vector<std::unique_ptr<fleetsim::MachineLoop>> loops;
  for (int t = 0; t < options.threads; ++t) {
    loops.push_back(std::make_unique<fleetsim::MachineLoop>(
        std::move(shares[t]), options, static_cast<unsigned>(0x5eed + t), Print));
    std::string error;
    if (!loops.back()->Start(error)) {
      std::fprintf(stderr, "tolvar-fleetsim: %s\n", error.c_str());
      return ExitFailure;
    }
  }
  Wait(options, where, loops);
  for (auto& loop : loops) loop->Stop();
  Print("changes " + std::to_string(tally.changes) + " skipped " + std::to_string(tally.skipped) +
        " commands " + std::to_string(tally.commands) + " connections " +
        std::to_string(tally.connections));
  loops.clear();
  mosquitto_lib_cleanup();
  return 0;
}
