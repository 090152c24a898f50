// SPDX-License-Identifier: MIT
// tolvarctl: the board's ten functions from the command line, one verb per job.
#include <cstdio>
#include <deque>
#include <string>
#include <vector>

#include "board.h"
#include "output.h"
#include "service_link.h"
#include "tolvar_version.h"
#include "tool_platform.h"
#include "unit_text.h"
#include "verbs.h"

namespace {

constexpr std::size_t UsageWidth = 79;
const std::string OptionsPart = "[-u UNIT] [--json] [--direct|--service] [-v] ";

std::string FormLine(const Verb& verb, const std::string& form) {
  return form.empty() ? verb.name : verb.name + " " + form;
}

std::string Usage() {
  std::string text = "usage: tolvarctl " + OptionsPart + "VERB [ARGS]\n";
  for (const Verb& verb : Verbs()) {
    std::string line;
    for (const std::string& form : verb.forms) {
      const std::string piece = FormLine(verb, form);
      if (!line.empty() && line.size() + 3 + piece.size() > UsageWidth) {
        text += line + "\n";
        line.clear();
      }
      line += line.empty() ? "  " + piece : " | " + piece;
    }
    text += line + "\n";
  }
  return text +
         "Options, before or after the verb:\n"
         "  -u, --unit UNIT  the unit to open (-u2, -u 2, --unit=2 and --unit 2 alike)\n"
         "  --json           each result, and a failure, as one JSON object a line\n"
         "  --direct         open the board through the library, even when tolvard answers\n"
         "  --service        go through tolvard only: exit 3 when it does not answer\n"
         "  --socket PATH    tolvard's socket (else $XDG_RUNTIME_DIR/tolvar/tolvard.sock when\n"
         "                   it exists, else /run/tolvar/tolvard.sock)\n"
         "  -v, --verbose    say on standard error which way the board is reached\n"
         "  -h, --help       this usage; after a verb, that verb's help\n"
         "  --version        the program's version\n"
         "UNIT is " +
         UnitChoices(", ", " or ") + " (" + std::to_string(Invocation{}.unit) +
         " by default); N is counter 0 or 1; BYTE is 0..255 as decimal, 0x.. or 0b...\n"
         "Without --direct a unit that tolvard serves goes through it when it answers.\n"
         "Exit status: 0 done, 1 the operation failed, 2 usage error, 3 no board opened\n"
         "(or, with --service, no service; or the service refused this user).\n"
         "'tolvarctl VERB -h' describes a verb.\n";
}

std::string VerbUsage(const Verb& verb) {
  std::string text;
  for (const std::string& form : verb.forms) {
    text += (text.empty() ? "usage: " : "       ") + ("tolvarctl " + OptionsPart) +
            FormLine(verb, form) + "\n";
  }
  return text + verb.help;
}

// The command line's parts, as CLI11 reads them into call: the options, and one subcommand a
// verb, each with its arguments and its own options.
struct CommandLine {
  CLI::App app{"the board's ten functions from the command line", "tolvarctl"};
  std::string unit;
  bool help = false;
  bool version = false;
  bool direct = false;
  bool service = false;
  std::deque<bool> verbHelp;  // one for each verb (a deque: its elements stay put)
  std::vector<CLI::App*> verbs;

  explicit CommandLine(Invocation& call) {
    app.set_help_flag();  // our own help, from the table of verbs
    app.add_option("-u,--unit", unit);
    app.add_flag("--json", call.json);
    app.add_flag("-h,--help", help);
    app.add_flag("--version", version);
    app.add_flag("--direct", direct);
    app.add_flag("--service", service);
    app.add_option("--socket", call.socket);
    app.add_flag("-v,--verbose", call.verbose);
    for (const Verb& verb : Verbs()) {
      CLI::App* sub = app.add_subcommand(verb.name);
      sub->fallthrough();  // options of the whole program after the verb
      sub->allow_extras(false);
      sub->add_option("words", call.words);
      verbHelp.push_back(false);
      sub->add_flag("-h,--help", verbHelp.back());
      if (verb.options != nullptr) verb.options(*sub, call);
      verbs.push_back(sub);
    }
    app.allow_extras();  // named in our own words below
  }

  // The verb on the command line, or null; a second one is a usage error.
  const Verb* ChosenVerb(std::size_t* index = nullptr) const {
    const Verb* chosen = nullptr;
    for (std::size_t i = 0; i < verbs.size(); ++i) {
      if (!verbs[i]->parsed()) continue;
      if (chosen != nullptr) throw UsageError{"one verb at a time"};
      chosen = &Verbs()[i];
      if (index != nullptr) *index = i;
    }
    return chosen;
  }
};

bool JsonAsked(const Invocation& call, int argc, char** argv) {
  if (call.json) return true;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--json") return true;
  }
  return false;
}

int UsageFailed(bool json, const std::string& message, const std::string& verb) {
  return ReportFailure(json, ExitUsage, ExitUsage, "usage", message,
                       "Try 'tolvarctl " + (verb.empty() ? "" : verb + " ") + "-h'.");
}

void Say(const Invocation& call, const std::string& text) {
  if (call.verbose) std::fprintf(stderr, "tolvarctl: %s\n", text.c_str());
}

// Finds the way to the board: the service when it answers (unless --direct), else the library
// (unless --service). A service that answers and refuses this user is reported, not passed by:
// it holds the boards, so the library would find them in use. 0, or the exit status.
int ChooseRoute(Invocation& call, std::shared_ptr<ServiceLink>& link) {
  if (call.route == Route::Direct) {
    Say(call, "directly through the library (--direct)");
    return 0;
  }
  const std::string path = call.socket.empty() ? DefaultSocketPath() : call.socket;
  const ServiceReach reach = ReachService(path);
  if (reach.link) {
    link = reach.link;
    call.service = link.get();
    Say(call, "through tolvard at " + path);
    return 0;
  }
  if (reach.refused) {
    return ReportFailure(call.json, ExitNoBoard, reach.code, reach.name, reach.why,
                         "Add --direct to open the board through the library instead.");
  }
  if (call.route == Route::Service) {
    return ReportFailure(call.json, ExitNoBoard, reach.code, reach.name,
                         reach.why + " (--service)");
  }
  Say(call, "directly through the library: " + reach.why);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Invocation call;
  CommandLine line(call);
  std::string verbName;
  try {
    try {
      line.app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
      const Verb* verb = line.ChosenVerb();
      if (verb != nullptr) verbName = verb->name;
      throw UsageError{error.what()};
    }
    if (line.version) {
      PrintLine("tolvarctl " TOLVAR_VERSION_TEXT);
      return 0;
    }
    if (line.help) {
      std::fputs(Usage().c_str(), stdout);
      return 0;
    }
    std::size_t index = 0;
    const Verb* verb = line.ChosenVerb(&index);
    if (verb != nullptr) verbName = verb->name;
    const std::vector<std::string> extras = line.app.remaining(true);
    if (!extras.empty()) {
      const std::string& extra = extras.front();
      if (!extra.empty() && extra[0] == '-') throw UsageError{"unknown option '" + extra + "'"};
      throw UsageError{"unknown verb '" + extra + "'"};
    }
    if (verb == nullptr) throw UsageError{"no verb given"};
    if (line.verbHelp[index]) {
      std::fputs(VerbUsage(*verb).c_str(), stdout);
      return 0;
    }
    call.verb = verb->name;
    call.unitGiven = !line.unit.empty();
    if (call.unitGiven && !ParseUnit(line.unit, call.unit)) {
      throw UsageError{"UNIT is " + UnitChoices(", ", " or ") + ", not '" + line.unit + "'"};
    }
    if (line.direct && line.service) throw UsageError{"--direct and --service do not go together"};
    if (line.direct) call.route = Route::Direct;
    if (line.service) call.route = Route::Service;
    const Job job = verb->job(call);
    std::shared_ptr<ServiceLink> link;
    const int refused = ChooseRoute(call, link);
    if (refused != 0) return refused;
    toolplatform::CatchInterrupts();
    try {
      return job(call);
    } catch (const ServiceFailure& failure) {
      return ReportFailure(call.json, failure.exitStatus, failure.code, failure.name,
                           failure.message);
    }
  } catch (const UsageError& error) {
    return UsageFailed(JsonAsked(call, argc, argv), error.message, verbName);
  }
}
