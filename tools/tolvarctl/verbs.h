// SPDX-License-Identifier: MIT
// The verbs of tolvarctl, in one table: each verb's name, the forms its arguments take, its
// help, its own options and the job it does. The usage, each verb's help and the dispatch all
// come from the table. A verb checks its arguments and returns its job; nothing is sent to a
// board before the job runs.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

constexpr int ExitFailed = 1;
constexpr int ExitUsage = 2;
constexpr int ExitNoBoard = 3;

// A command line that cannot be run; main reports it with exit status 2.
struct UsageError {
  std::string message;
};

// Which way a unit's board is reached: through tolvard when it answers, else directly through
// the library (Auto); the library only (Direct); the service only (Service).
enum class Route { Auto, Direct, Service };

struct ServiceLink;

struct Invocation {
  int32_t unit = 1;
  bool unitGiven = false;  // -u was on the command line
  bool json = false;
  std::string verb;
  std::vector<std::string> words;  // the verb's arguments, options aside
  // din's options; the numbers as typed, empty when not given.
  bool watch = false;
  std::string count;
  std::string interval;
  std::vector<std::string> bits;
  bool yes = false;  // fw's --yes
  // history's options, as typed; empty when not given.
  std::string from;
  std::string to;
  std::vector<std::string> kinds;
  std::vector<std::string> dinBits;
  std::vector<std::string> doutBits;
  std::string limit;
  bool csv = false;
  Route route = Route::Auto;
  std::string socket;              // --socket, empty for the default
  bool verbose = false;            // -v: say on standard error which way was taken
  ServiceLink* service = nullptr;  // the service that answered, or null for the library
};

// One job; returns the exit status.
using Job = std::function<int(const Invocation&)>;

struct Verb {
  std::string name;
  std::vector<std::string> forms;  // each form of its arguments, as it follows the name
  std::string help;                // what it does, for 'tolvarctl VERB -h'
  void (*options)(CLI::App& verb, Invocation& call);  // its own options; null for none
  Job (*job)(const Invocation& call);                 // throws UsageError
};

// Every verb, in the order the usage lists them.
const std::vector<Verb>& Verbs();
const Verb* FindVerb(const std::string& name);
