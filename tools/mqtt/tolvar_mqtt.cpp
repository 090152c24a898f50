// SPDX-License-Identifier: MIT
// tolvar-mqtt: the bridge between this computer's boards and an MQTT broker.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "board_loop.h"
#include "bridge_options.h"
#include "bridge_payloads.h"
#include "latest_state.h"
#include "mqtt_session.h"

namespace {

// Starts the bridge, waits for a signal and takes it down again. Options, password and TLS files
// are checked before any thread starts. Messages then flow from the session to the board loop, and
// board states flow back through LatestState to the session. The main thread only waits in
// sigwait; the session ends that wait with SIGUSR1 when the broker has refused it too often, and
// gaveUp then selects the exit status.
constexpr int ExitRefused = 1;

// The size passed is one less than the zeroed array, so the name stays terminated even if it is
// cut short. An empty result makes ApplyHostDefaults use "localhost".
std::string HostName() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

}  // namespace

int main(int argc, char** argv) {
  BridgeOptions options;
  std::string password;
  try {
    options = ReadOptions(std::vector<std::string>(argv + 1, argv + argc));
    if (options.answered) return 0;
    ApplyHostDefaults(options, HostName());
    if (!options.passwordFile.empty()) password = ReadPasswordFile(options.passwordFile);
    CheckTlsFiles(options);
  } catch (const OptionsError& error) {
    return tooloptions::ReportUsage("tolvar-mqtt", error.message);
  }

  // The signals are taken by sigwait below, never by a handler on some other thread: block them
  // before any thread starts, so every thread inherits the mask.
  sigset_t signals;
  sigemptyset(&signals);
  for (int signal : {SIGTERM, SIGINT, SIGHUP, SIGUSR1}) sigaddset(&signals, signal);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // A write to a connection the other end has closed then fails with an error instead of ending
  // the process.
  signal(SIGPIPE, SIG_IGN);

  std::vector<std::string> topics;
  for (int32_t unit : options.units) {
    for (const char* leaf : CommandTopics) topics.push_back(UnitTopic(options.prefix, unit, leaf));
  }
  MqttSession session(options, password, topics);
  std::string error;
  if (!session.Configure(error)) {
    std::fprintf(stderr, "tolvar-mqtt: %s\n", error.c_str());
    return tooloptions::ExitUsage;
  }
  LatestState latest([&session](const std::string& topic, const std::string& payload) {
    // Retained, so a client that subscribes later gets the current state from the broker at once.
    return session.Publish(topic, payload, true);
  });
  BoardLoop boards(options, latest,
                   [&session](const std::string& topic, const std::string& payload) {
                     // Not retained: a result belongs to one command and must not be handed to
                     // later subscribers as if new.
                     return session.Publish(topic, payload, false);
                   });

  std::atomic<bool> gaveUp{false};
  // A command may arrive before boards.Start; Take just queues it until the board thread runs.
  session.Start([&boards](const std::string& topic, const std::string& payload,
                          bool retained) { boards.Take(topic, payload, retained); },
                [&latest] { latest.ResendAll(); },
                [&gaveUp] {
                  // Set before the signal is sent, so main sees it once sigwait returns.
                  gaveUp = true;
                  kill(getpid(), SIGUSR1);
                });
  boards.Start();
  std::fprintf(stderr, "tolvar-mqtt: publishing units under %s on %s:%d\n", options.prefix.c_str(),
               options.host.c_str(), options.port);

  int received = 0;
  while (sigwait(&signals, &received) != 0) {
  }
  boards.Stop();  // every board closed before the bridge says it is offline
  session.Stop();
  if (gaveUp) {
    std::fprintf(stderr, "tolvar-mqtt: stopped: the broker refused the connection\n");
    return ExitRefused;
  }
  std::fprintf(stderr, "tolvar-mqtt: stopped\n");
  return 0;
}
