// SPDX-License-Identifier: MIT
// The service's libraries as the Windows build links them, each driven once over loopback:
// cpp-httplib serves a JSON document (nlohmann-json) and fetches it back; libmodbus answers a
// read of holding registers from a client of its own; libmosquitto connects to the broker the
// harness started, subscribes, and receives what it publishes there, on its own network
// thread. The options come by CLI11 and the broker's address from a TOML file (toml11), as the
// service takes its settings. Prints one line per check; the exit status is the number of
// failed checks.
//
//   deps_smoke --config FILE     FILE holds [mqtt] host = "ADDRESS" and port = PORT
#include "deps_smoke.h"

#include <CLI/CLI.hpp>
#include <cstdio>
#include <exception>
#include <string>
#include <toml.hpp>

#include "check_lines.h"

int main(int argc, char** argv) {
  CLI::App app{"Drives the service's libraries once each over loopback.", "deps_smoke"};
  std::string config;
  app.add_option("--config", config, "TOML file naming the MQTT broker ([mqtt] host, port)")
      ->required()
      ->check(CLI::ExistingFile);
  CLI11_PARSE(app, argc, argv);

  std::string host;
  int port = 0;
  try {
    const toml::value settings = toml::parse(config);
    host = toml::find<std::string>(settings, "mqtt", "host");
    port = toml::find<int>(settings, "mqtt", "port");
    checklines::Check(true, "toml11: the broker's address read");
  } catch (const std::exception& error) {
    std::printf("%s\n", error.what());
    checklines::Check(false, "toml11: the broker's address read");
  }

  depssmoke::CheckHttp();
  depssmoke::CheckModbus();
  if (!host.empty()) depssmoke::CheckMqtt(host, port);
  std::printf("%d failed\n", checklines::failures);
  return checklines::failures;
}
