// SPDX-License-Identifier: MIT
// tolvar-panel: a page in the browser that shows and drives units 1 and 2.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "bounded_server.h"
#include "panel_api.h"
#include "panel_options.h"
#include "panel_token.h"
#include "unit_text.h"

namespace {

constexpr int ExitCannotListen = 1;
constexpr int StartLooks = 10000;  // 1 ms each at least: how long the server may take to start

std::string UrlOf(const std::string& address, int port) {
  const bool v6 = address.find(':') != std::string::npos;
  return "http://" + (v6 ? "[" + address + "]" : address) + ":" + std::to_string(port) + "/";
}

}  // namespace

int main(int argc, char** argv) {
  panel::PanelOptions options;
  const int parsed = panel::ParseOptions(std::vector<std::string>(argv + 1, argv + argc),
                                         std::getenv(panel::TokenVariable), options);
  if (parsed >= 0) return parsed;  // the help, the version, or a usage error said

  // Every thread started from here on leaves these signals to the wait below; a page that
  // goes away while being written to must not end the program.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  std::vector<std::unique_ptr<unitwatch::UnitWatch>> watches;
  std::vector<unitwatch::UnitWatch*> units;
  for (int32_t unit : AllUnits()) {
    watches.push_back(std::make_unique<unitwatch::UnitWatch>(unit));
    units.push_back(watches.back().get());
  }
  // Without a token given, one is made now: every request needs one unless --no-token.
  const bool madeToken = options.token.empty() && !options.anonymous;
  panel::ApiSettings settings;
  settings.access.listenAddress = options.address;
  settings.access.allowedHosts = options.allowedHosts;
  try {
    settings.access.token = madeToken ? panel::MakeToken() : options.token;
  } catch (const panel::TokenError& error) {
    std::fprintf(stderr, "tolvar-panel: %s\n", error.message.c_str());
    return ExitCannotListen;
  }
  settings.allowUpgrade = options.allowUpgrade;
  panel::PanelApi api(settings, units);

  // Each open page holds one worker for its live feed: room for all of them and for requests.
  panel::ConnectionLimits limits;
  limits.workers = settings.mostPages + 4;
  panel::BoundedServer server(limits);
  api.Register(server);
  int port = options.port;
  if (port == 0) {
    port = server.bind_to_any_port(options.address);
  } else if (!server.bind_to_port(options.address, port)) {
    port = -1;
  }
  if (port <= 0) {
    std::fprintf(stderr, "tolvar-panel: cannot listen on %s\n",
                 UrlOf(options.address, options.port).c_str());
    return ExitCannotListen;
  }
  api.SetPort(port);

  const std::string url = UrlOf(options.address, port);
  std::unique_ptr<panel::TokenFile> tokenFile;
  if (madeToken) {
    try {
      tokenFile =
          std::make_unique<panel::TokenFile>(panel::TokenDirectory(), port, settings.access.token);
    } catch (const panel::TokenError& error) {
      std::fprintf(stderr, "tolvar-panel: %s\n", error.message.c_str());
      return ExitCannotListen;
    }
    std::printf("tolvar-panel: the token is kept in %s (only you may read it)\n",
                tokenFile->Path().c_str());
    std::printf("tolvar-panel: open %s?token=%s once in the browser\n", url.c_str(),
                settings.access.token.c_str());
  } else if (options.anonymous) {
    std::printf(
        "tolvar-panel: no token (--no-token): any user of this machine may drive the "
        "boards\n");
  } else {
    std::printf("tolvar-panel: requests need the token: open %s?token=TOKEN once in the browser\n",
                url.c_str());
  }
  // The server runs before the panel says so: a stop that came before it ran would be missed,
  // and it would then serve on with nobody to stop it.
  std::atomic<bool> ended{false};
  std::thread serving([&] {
    server.listen_after_bind();
    ended = true;
  });
  for (int look = 0; look < StartLooks && !server.is_running() && !ended; ++look) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!server.is_running()) {
    std::fprintf(stderr, "tolvar-panel: the server did not start\n");
    // The serving thread may never come back: end the process around it, the token first.
    tokenFile.reset();
    std::fflush(nullptr);
    std::_Exit(ExitCannotListen);
  }
  // Printed last: once this is out, the panel takes requests.
  std::printf("tolvar-panel: serving units %s at %s%s\n", UnitChoices(", ", " and ").c_str(),
              url.c_str(),
              panel::IsWildcard(options.address) ? " (every address of this machine)" : "");
  std::fflush(stdout);

  const timespec second{1, 0};
  while (!ended) {
    if (sigtimedwait(&stopSignals, nullptr, &second) > 0) break;
  }
  api.Stop();
  server.stop();
  serving.join();
  server.Halt();
  std::printf("tolvar-panel: stopped\n");
  return 0;
}
