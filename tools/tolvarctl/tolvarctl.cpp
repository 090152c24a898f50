// tolvarctl: the board's ten functions from the command line, one verb per job.
#include <cstdio>
#include <string>
#include <vector>

#include "TOLVAR.h"
#include "counter_action_text.h"
#include "tool_platform.h"
#include "unit_text.h"
#include "verbs.h"

namespace {

// "  counter get N | counter FORM N", two to a line.
std::string CounterUsage() {
  std::vector<std::string> forms = {"get"};
  for (const std::string& form : CounterActionForms()) forms.push_back(form);
  std::string lines;
  for (std::size_t i = 0; i < forms.size(); ++i) {
    lines += (i % 2 == 0 ? "  counter " : " | counter ") + forms[i] + " N";
    if (i % 2 == 1 || i + 1 == forms.size()) lines += "\n";
  }
  return lines;
}

std::string Usage() {
  return "usage: tolvarctl [-u UNIT] [--json] VERB [ARGS]\n"
         "  info                               firmware version of the board\n"
         "  dout get | dout set BYTE | dout default BYTE\n"
         "  din [--watch [--count N] [--interval MS]]\n" +
         CounterUsage() +
         "  fw upgrade --yes\n"
         "UNIT is " +
         UnitChoices(", ", " or ") + " (" + std::to_string(Invocation{}.unit) +
         " by default); N is counter 0 or 1; BYTE is 0..255 as decimal, 0x.. or 0b...\n"
         "Exit status: 0 done, 1 the operation failed, 2 usage error, 3 no board opened.\n"
         "'tolvarctl VERB -h' describes a verb.\n";
}

int OpenFailed(int32_t unit, int error) {
  const toolplatform::OpenFailure failure = toolplatform::ClassifyOpenError(error);
  if (failure == toolplatform::OpenFailure::NotFound) {
    std::fprintf(stderr, "tolvarctl: unit %d: no board was found\n", unit);
  } else if (failure == toolplatform::OpenFailure::InUse) {
    std::fprintf(
        stderr,
        "tolvarctl: unit %d: the board's port is in use by another program, or not permitted\n",
        unit);
  } else {
    std::fprintf(stderr, "tolvarctl: unit %d: the board's port could not be opened (%s)\n", unit,
                 toolplatform::OpenErrorText(error).c_str());
  }
  return kExitNoBoard;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  Invocation call;
  try {
    std::size_t i = 0;
    for (; i < args.size() && !args[i].empty() && args[i][0] == '-'; ++i) {
      if (args[i] == "-h" || args[i] == "--help") {
        std::fputs(Usage().c_str(), stdout);
        return 0;
      }
      if (args[i] == "--json") {
        call.json = true;
      } else if ((args[i] == "-u" || args[i] == "--unit") && i + 1 < args.size()) {
        const std::string unit = args[++i];
        if (!ParseUnit(unit, call.unit)) {
          throw UsageError{"UNIT is " + UnitChoices(", ", " or ") + ", not '" + unit + "'"};
        }
      } else {
        throw UsageError{"unknown option '" + args[i] + "'"};
      }
    }
    if (i == args.size()) throw UsageError{"no verb given"};
    call.verb = args[i];
    call.args.assign(args.begin() + static_cast<long>(i) + 1, args.end());
    for (const std::string& arg : call.args) {
      if (arg == "-h" || arg == "--help") {
        const char* help = VerbHelp(call.verb);
        if (help == nullptr) throw UsageError{"unknown verb '" + call.verb + "'"};
        std::fputs(help, stdout);
        return 0;
      }
    }
    const Job job = JobFor(call);
    toolplatform::CatchInterrupts();
    toolplatform::ClearOpenError();
    TolvarHandle handle = OpenRudo(call.unit);
    if (handle == TOLVAR_INVALID_HANDLE)
      return OpenFailed(call.unit, toolplatform::LastOpenError());
    const int status = job(handle, call);
    CloseRudo(handle);
    return status;
  } catch (const UsageError& error) {
    const bool knownVerb = VerbHelp(call.verb) != nullptr;
    std::fprintf(stderr, "tolvarctl: %s\nTry 'tolvarctl %s-h'.\n", error.message.c_str(),
                 knownVerb ? (call.verb + " ").c_str() : "");
    return kExitUsage;
  }
}
