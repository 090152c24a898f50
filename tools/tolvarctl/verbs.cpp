// The verbs of tolvarctl.
#include "verbs.h"

#include <cstdio>
#include <map>

#include "counter_action_text.h"
#include "number_text.h"
#include "result_text.h"
#include "time_text.h"
#include "tool_platform.h"

namespace {

// "tolvarctl [-u UNIT] counter FORM N", one line for each form the actions take.
std::string CounterUsageLines() {
  std::string lines;
  for (const std::string& form : CounterActionForms()) {
    lines += "       tolvarctl [-u UNIT] counter " + form + " N\n";
  }
  return lines;
}

const std::map<std::string, std::string> kVerbHelp = {
    {"info",
     "usage: tolvarctl [-u UNIT] [--json] info\nPrints the board's two firmware version fields.\n"},
    {"dout",
     "usage: tolvarctl [-u UNIT] [--json] dout get | dout set BYTE | dout default BYTE\n"
     "Reads the output byte, sets it, or sets the default the board keeps for it.\n"},
    {"din",
     "usage: tolvarctl [-u UNIT] [--json] din [--watch [--count N] [--interval MS]]\n"
     "Reads the sixteen inputs as a hex word and as bits (input 15 first). --watch prints\n"
     "each change with a timestamp until interrupted, or until N changes were seen.\n"},
    {"counter", "usage: tolvarctl [-u UNIT] [--json] counter get N\n" + CounterUsageLines() +
                    "Reads or drives counter N (0 or 1).\n"},
    {"fw",
     "usage: tolvarctl [-u UNIT] fw upgrade --yes\n"
     "Sends the board its firmware-upgrade command. Without --yes nothing is sent.\n"},
};

uint32_t Number(const std::string& text, uint32_t max, const std::string& what) {
  uint32_t value = 0;
  if (!ParseNumber(text, max, value)) {
    throw UsageError{what + " '" + text + "' is not a number from 0 to " + std::to_string(max)};
  }
  return value;
}

void Expect(const Invocation& call, std::size_t count) {
  if (call.args.size() != count)
    throw UsageError{"wrong number of arguments (see 'tolvarctl " + call.verb + " -h')"};
}

std::string Narrow(const wchar_t* text) {
  std::string out;
  for (std::size_t i = 0; i < TOLVAR_VERSION_CAPACITY && text[i] != L'\0'; ++i) {
    out.push_back(text[i] >= 0x20 && text[i] < 0x7F ? static_cast<char>(text[i]) : '?');
  }
  return out;
}

std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

int Failed(const Invocation& call, const std::string& doing, int32_t result) {
  std::fprintf(stderr, "tolvarctl: unit %d: %s: %s (%s, %d)\n", call.unit, doing.c_str(),
               ResultMeaning(result).c_str(), ResultName(result).c_str(), result);
  return kExitFailed;
}

void PrintDone(const Invocation& call) {
  if (call.json) std::printf("{\"unit\":%d,\"ok\":true}\n", call.unit);
}

void PrintInputs(const Invocation& call, uint16_t inputs, const std::string& time) {
  if (call.json) {
    std::printf("{\"unit\":%d,%s\"din\":%u,\"bits\":\"%s\"}\n", call.unit,
                time.empty() ? "" : ("\"time\":" + JsonString(time) + ",").c_str(), inputs,
                BitsText(inputs, 16).c_str());
  } else {
    std::printf("%s%s %s\n", time.empty() ? "" : (time + " ").c_str(), HexText(inputs, 4).c_str(),
                BitsText(inputs, 16).c_str());
  }
  std::fflush(stdout);
}

Job InfoJob(const Invocation& call) {
  Expect(call, 0);
  return [](TolvarHandle h, const Invocation& c) {
    wchar_t version[TOLVAR_VERSION_CAPACITY];
    wchar_t detail[TOLVAR_VERSION_CAPACITY];
    const int32_t result = GetFwVersion(h, version, detail);
    if (result != ResultOk) return Failed(c, "reading the firmware version", result);
    if (c.json) {
      std::printf("{\"unit\":%d,\"version\":%s,\"detail\":%s}\n", c.unit,
                  JsonString(Narrow(version)).c_str(), JsonString(Narrow(detail)).c_str());
    } else {
      std::printf("unit %d\nversion %s\ndetail %s\n", c.unit, Narrow(version).c_str(),
                  Narrow(detail).c_str());
    }
    return 0;
  };
}

Job DoutJob(const Invocation& call) {
  if (call.args.empty()) throw UsageError{"dout needs get, set BYTE or default BYTE"};
  const std::string& action = call.args[0];
  if (action == "get") {
    Expect(call, 1);
    return [](TolvarHandle h, const Invocation& c) {
      uint8_t value = 0;
      const int32_t result = GetDout(h, &value);
      if (result != ResultOk) return Failed(c, "reading the outputs", result);
      if (c.json) {
        std::printf("{\"unit\":%d,\"dout\":%u,\"bits\":\"%s\"}\n", c.unit, value,
                    BitsText(value, 8).c_str());
      } else {
        std::printf("%s %s\n", HexText(value, 2).c_str(), BitsText(value, 8).c_str());
      }
      return 0;
    };
  }
  if (action == "set" || action == "default") {
    Expect(call, 2);
    const auto value = static_cast<uint8_t>(Number(call.args[1], 255, "BYTE"));
    const bool isDefault = action == "default";
    return [value, isDefault](TolvarHandle h, const Invocation& c) {
      const int32_t result = isDefault ? SetDoutDefault(h, value) : SetDout(h, value);
      if (result != ResultOk)
        return Failed(c, isDefault ? "setting the output default" : "setting the outputs", result);
      PrintDone(c);
      return 0;
    };
  }
  throw UsageError{"dout takes get, set or default, not '" + action + "'"};
}

Job DinJob(const Invocation& call) {
  bool watch = false;
  uint32_t count = 0;
  uint32_t interval = 20;
  for (std::size_t i = 0; i < call.args.size(); ++i) {
    const std::string& arg = call.args[i];
    if (arg == "--watch") {
      watch = true;
    } else if (arg == "--count" && i + 1 < call.args.size()) {
      count = Number(call.args[++i], 1000000, "--count");
    } else if (arg == "--interval" && i + 1 < call.args.size()) {
      interval = Number(call.args[++i], 60000, "--interval");
    } else {
      throw UsageError{"din does not take '" + arg + "'"};
    }
  }
  if (!watch && (count != 0 || interval != 20))
    throw UsageError{"--count and --interval go with --watch"};
  return [watch, count, interval](TolvarHandle h, const Invocation& c) {
    uint16_t inputs = 0;
    int32_t result = GetDin(h, &inputs);
    if (result != ResultOk) return Failed(c, "reading the inputs", result);
    PrintInputs(c, inputs, watch ? UtcTimestamp() : "");
    uint32_t changes = 0;
    while (watch && (count == 0 || changes < count)) {
      if (!toolplatform::WaitUnlessInterrupted(interval)) break;
      uint16_t now = 0;
      result = GetDin(h, &now);
      if (result == ResultBusy) continue;
      if (result != ResultOk) return Failed(c, "reading the inputs", result);
      if (now == inputs) continue;
      inputs = now;
      ++changes;
      PrintInputs(c, inputs, UtcTimestamp());
    }
    return 0;
  };
}

Job CounterJob(const Invocation& call) {
  if (call.args.empty()) throw UsageError{"counter needs an action (see 'tolvarctl counter -h')"};
  const std::string& action = call.args[0];
  if (action == "get") {
    Expect(call, 2);
    const auto counter = static_cast<int32_t>(Number(call.args[1], 1, "counter"));
    return [counter](TolvarHandle h, const Invocation& c) {
      int32_t value = 0;
      const int32_t result = GetCounter(h, counter, &value);
      if (result != ResultOk)
        return Failed(c, "reading counter " + std::to_string(counter), result);
      if (c.json) {
        std::printf("{\"unit\":%d,\"counter\":%d,\"count\":%d}\n", c.unit, counter, value);
      } else {
        std::printf("%d\n", value);
      }
      return 0;
    };
  }
  int32_t code = -1;
  std::size_t counterArg = 1;
  if (IsCounterSetting(action)) {
    Expect(call, 3);
    code = CounterActionOfWords(action, call.args[1]);
    if (code < 0) throw UsageError{"counter " + action + " takes " + CounterSettingValues(action)};
    counterArg = 2;
  } else if ((code = CounterActionOfWords("", action)) >= 0) {
    Expect(call, 2);
  } else {
    throw UsageError{"counter does not know '" + action + "'"};
  }
  const auto counter = static_cast<int32_t>(Number(call.args[counterArg], 1, "counter"));
  return [counter, code, action](TolvarHandle h, const Invocation& c) {
    const int32_t result = SetCounter(h, counter, code);
    if (result != ResultOk)
      return Failed(c, "counter " + std::to_string(counter) + " " + action, result);
    PrintDone(c);
    return 0;
  };
}

Job FwJob(const Invocation& call) {
  if (call.args.empty() || call.args[0] != "upgrade") throw UsageError{"fw takes upgrade"};
  if (call.args.size() != 2 || call.args[1] != "--yes") {
    throw UsageError{"fw upgrade sends the board into its firmware upgrade; add --yes to do it"};
  }
  return [](TolvarHandle h, const Invocation& c) {
    const int32_t result = UpdateFw(h);
    if (result != ResultOk) return Failed(c, "requesting the firmware upgrade", result);
    PrintDone(c);
    return 0;
  };
}

}  // namespace

Job JobFor(const Invocation& call) {
  if (call.verb == "info") return InfoJob(call);
  if (call.verb == "dout") return DoutJob(call);
  if (call.verb == "din") return DinJob(call);
  if (call.verb == "counter") return CounterJob(call);
  if (call.verb == "fw") return FwJob(call);
  throw UsageError{"unknown verb '" + call.verb + "'"};
}

const char* VerbHelp(const std::string& verb) {
  const auto help = kVerbHelp.find(verb);
  return help == kVerbHelp.end() ? nullptr : help->second.c_str();
}
