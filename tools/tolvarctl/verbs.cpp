// SPDX-License-Identifier: MIT
// The verbs of tolvarctl.
#include "verbs.h"

#include "TOLVAR.h"
#include "board.h"
#include "counter_action_text.h"
#include "history_verb.h"
#include "number_text.h"
#include "output.h"
#include "result_text.h"
#include "service_link.h"
#include "time_text.h"
#include "tool_platform.h"
#include "unit_text.h"

namespace {

constexpr int OutputBits = 8;
constexpr int InputBits = 16;

// A job on one open unit: its board and the call; returns the exit status.
using UnitJob = std::function<int(Board&, const Invocation&)>;

uint32_t Number(const std::string& text, uint32_t max, const std::string& what) {
  uint32_t value = 0;
  if (!ParseNumber(text, max, value)) {
    throw UsageError{what + " '" + text + "' is not a number from 0 to " + std::to_string(max)};
  }
  return value;
}

void Expect(const Invocation& call, std::size_t count) {
  if (call.words.size() != count) throw UsageError{"wrong number of arguments"};
}

std::string UnitText(int32_t unit) { return "unit " + std::to_string(unit); }

int Failed(const Invocation& call, const std::string& doing, int32_t result) {
  return ReportFailure(call.json, ExitFailed, result, ResultName(result),
                       UnitText(call.unit) + ": " + doing + ": " + ResultMeaning(result) + " (" +
                           ResultName(result) + ", " + std::to_string(result) + ")");
}

// Opens the call's unit, runs the job and closes the unit again. An open that fails is
// reported with exit status 3; with --json its error object holds the last error the library
// left (errno on Linux, GetLastError() on Windows) as the code.
Job OnUnit(UnitJob job) {
  return [job](const Invocation& call) {
    BoardOpen open = OpenBoard(call, call.unit);
    if (!open.board) {
      return ReportFailure(call.json, ExitNoBoard, open.error, open.failure.name,
                           UnitText(call.unit) + ": " + open.failure.words);
    }
    return job(*open.board, call);
  };
}

int Done(const Invocation& call) {
  if (call.json) PrintJson(Json{{"unit", call.unit}, {"ok", true}});
  return 0;
}

// The bit numbers set in mask, lowest first.
std::vector<int> BitsOf(uint32_t mask, int width) {
  std::vector<int> bits;
  for (int bit = 0; bit < width; ++bit) {
    if ((mask >> bit) & 1U) bits.push_back(bit);
  }
  return bits;
}

std::string JoinBits(const std::vector<int>& bits) {
  std::string text;
  for (int bit : bits) text += (text.empty() ? "" : ",") + std::to_string(bit);
  return text;
}

// One reading of the inputs; a change line also says which of the watched bits rose and fell.
void PrintInputs(const Invocation& call, uint16_t inputs, const std::string& time,
                 const uint16_t* before, uint16_t watched) {
  const uint16_t changed = before == nullptr ? 0 : (*before ^ inputs) & watched;
  const std::vector<int> rising = BitsOf(changed & inputs, InputBits);
  const std::vector<int> falling = BitsOf(changed & ~inputs, InputBits);
  if (call.json) {
    Json line{{"unit", call.unit}};
    if (!time.empty()) line["time"] = time;
    line["din"] = inputs;
    line["bits"] = BitsText(inputs, InputBits);
    if (before != nullptr) {
      line["rising"] = rising;
      line["falling"] = falling;
    }
    PrintJson(line);
    return;
  }
  std::string text = time.empty() ? "" : time + " ";
  text += HexText(inputs, 4) + " " + BitsText(inputs, InputBits);
  if (!rising.empty()) text += " rising " + JoinBits(rising);
  if (!falling.empty()) text += " falling " + JoinBits(falling);
  PrintLine(text);
}

// A bit's value as "0" or "1", or with --json {"unit":1,KEY:BIT,"value":0}.
void PrintBit(const Invocation& call, const char* key, uint32_t bit, bool on) {
  if (call.json) {
    PrintJson(Json{{"unit", call.unit}, {key, bit}, {"value", on ? 1 : 0}});
  } else {
    PrintLine(on ? "1" : "0");
  }
}

Job ListJob(const Invocation& call) {
  Expect(call, 0);
  // Each unit is opened, asked for its firmware and closed again, one after the other; the
  // library tells whether a board is there and free, not which port it is on.
  return [](const Invocation& c) {
    std::vector<int32_t> units;
    for (int32_t unit : c.unitGiven ? std::vector<int32_t>{c.unit} : AllUnits()) {
      // With --service, the units the service serves.
      const bool served = c.service != nullptr && ServiceServes(*c.service, unit);
      if (c.unitGiven || c.route != Route::Service || served) units.push_back(unit);
    }
    Json listed = Json::array();
    for (int32_t unit : units) {
      Json entry{{"unit", unit}};
      std::string text = UnitText(unit);
      BoardOpen open = OpenBoard(c, unit);
      if (!open.board) {
        entry["state"] = open.failure.name;
        text += " " + open.failure.name;
        if (open.failure.name == "open-failed") {
          entry["error"] = open.error;
          text += " (" + toolplatform::OpenErrorText(open.error) + ")";
        }
      } else {
        std::string version;
        std::string detail;
        const int32_t result = open.board->FwVersion(version, detail);
        open.board.reset();
        if (result == ResultOk) {
          entry["state"] = "present";
          entry["version"] = version;
          entry["detail"] = detail;
          text += " present " + version + " " + detail;
        } else {
          entry["state"] = "not-answering";
          entry["result"] = ResultName(result);
          text += " not-answering " + ResultName(result);
        }
      }
      if (!c.json) PrintLine(text);
      listed.push_back(entry);
    }
    if (c.json) PrintJson(Json{{"units", listed}});
    return 0;
  };
}

Job InfoJob(const Invocation& call) {
  Expect(call, 0);
  return OnUnit([](Board& h, const Invocation& c) {
    std::string version;
    std::string detail;
    const int32_t result = h.FwVersion(version, detail);
    if (result != ResultOk) return Failed(c, "reading the firmware version", result);
    if (c.json) {
      PrintJson(Json{{"unit", c.unit}, {"version", version}, {"detail", detail}});
    } else {
      PrintLine(UnitText(c.unit) + "\nversion " + version + "\ndetail " + detail);
    }
    return 0;
  });
}

// dout bit BIT [set|clear|toggle]: reads one output bit, or changes it alone (the board's
// SetDoutBit keeps the others; a toggle reads the bit first).
Job DoutBitJob(const Invocation& call) {
  if (call.words.size() != 2 && call.words.size() != 3)
    throw UsageError{"wrong number of arguments"};
  const uint32_t bit = Number(call.words[1], OutputBits - 1, "output bit");
  const auto mask = static_cast<uint8_t>(1U << bit);
  if (call.words.size() == 2) {
    return OnUnit([bit, mask](Board& h, const Invocation& c) {
      uint8_t value = 0;
      const int32_t result = h.Dout(value);
      if (result != ResultOk) return Failed(c, "reading the outputs", result);
      PrintBit(c, "output", bit, (value & mask) != 0);
      return 0;
    });
  }
  const std::string change = call.words[2];
  if (change != "set" && change != "clear" && change != "toggle") {
    throw UsageError{"dout bit BIT takes set, clear or toggle, not '" + change + "'"};
  }
  return OnUnit([bit, mask, change](Board& h, const Invocation& c) {
    uint8_t value = 0;
    int32_t result = h.Dout(value);
    if (result != ResultOk) return Failed(c, "reading the outputs", result);
    const bool on = change == "set" || (change == "toggle" && (value & mask) == 0);
    result = h.SetDoutBit(static_cast<int>(bit), on, value);
    if (result != ResultOk) {
      return Failed(c, change + " of output bit " + std::to_string(bit), result);
    }
    if (c.json) {
      PrintJson(Json{
          {"unit", c.unit}, {"ok", true}, {"dout", value}, {"bits", BitsText(value, OutputBits)}});
    }
    return 0;
  });
}

Job DoutJob(const Invocation& call) {
  if (call.words.empty()) throw UsageError{"dout needs get, set BYTE, default BYTE or bit BIT"};
  const std::string& action = call.words[0];
  if (action == "get") {
    Expect(call, 1);
    return OnUnit([](Board& h, const Invocation& c) {
      uint8_t value = 0;
      const int32_t result = h.Dout(value);
      if (result != ResultOk) return Failed(c, "reading the outputs", result);
      if (c.json) {
        PrintJson(Json{{"unit", c.unit}, {"dout", value}, {"bits", BitsText(value, OutputBits)}});
      } else {
        PrintLine(HexText(value, 2) + " " + BitsText(value, OutputBits));
      }
      return 0;
    });
  }
  if (action == "set" || action == "default") {
    Expect(call, 2);
    const auto value = static_cast<uint8_t>(Number(call.words[1], 255, "BYTE"));
    const bool isDefault = action == "default";
    return OnUnit([value, isDefault](Board& h, const Invocation& c) {
      const int32_t result = isDefault ? h.SetDoutDefault(value) : h.SetDout(value);
      if (result != ResultOk)
        return Failed(c, isDefault ? "setting the output default" : "setting the outputs", result);
      return Done(c);
    });
  }
  if (action == "bit") return DoutBitJob(call);
  throw UsageError{"dout takes get, set, default or bit, not '" + action + "'"};
}

void DinOptions(CLI::App& verb, Invocation& call) {
  CLI::Option* watch = verb.add_flag("--watch", call.watch);
  verb.add_option("--count", call.count)->needs(watch);
  verb.add_option("--interval", call.interval)->needs(watch);
  verb.add_option("--bits", call.bits)->delimiter(',')->needs(watch);
}

Job DinJob(const Invocation& call) {
  if (!call.words.empty()) {
    if (call.words[0] != "bit") throw UsageError{"din takes bit BIT, not '" + call.words[0] + "'"};
    Expect(call, 2);
    if (call.watch) throw UsageError{"--watch does not go with din bit"};
    const uint32_t bit = Number(call.words[1], InputBits - 1, "input bit");
    return OnUnit([bit](Board& h, const Invocation& c) {
      uint16_t inputs = 0;
      const int32_t result = h.Din(inputs);
      if (result != ResultOk) return Failed(c, "reading the inputs", result);
      PrintBit(c, "input", bit, ((inputs >> bit) & 1U) != 0);
      return 0;
    });
  }
  const uint32_t count = call.count.empty() ? 0 : Number(call.count, 1000000, "--count");
  const uint32_t interval = call.interval.empty() ? 20 : Number(call.interval, 60000, "--interval");
  uint16_t watched = call.bits.empty() ? 0xFFFF : 0;
  for (const std::string& bit : call.bits) {
    watched = static_cast<uint16_t>(watched | 1U << Number(bit, InputBits - 1, "input bit"));
  }
  const bool watch = call.watch;
  return OnUnit([watch, count, interval, watched](Board& h, const Invocation& c) {
    uint16_t inputs = 0;
    int32_t result = h.Din(inputs);
    if (result != ResultOk) return Failed(c, "reading the inputs", result);
    PrintInputs(c, inputs, watch ? UtcTimestamp() : "", nullptr, watched);
    uint32_t changes = 0;
    while (watch && (count == 0 || changes < count)) {
      uint16_t now = 0;
      if (!h.NextDin(interval, result, now)) break;
      if (result == ResultBusy) continue;
      if (result != ResultOk) return Failed(c, "reading the inputs", result);
      const uint16_t before = inputs;
      inputs = now;  // a change of a bit not watched is taken in silently
      if (((before ^ now) & watched) == 0) continue;
      ++changes;
      PrintInputs(c, now, UtcTimestamp(), &before, watched);
    }
    return 0;
  });
}

std::vector<std::string> CounterForms() {
  std::vector<std::string> forms = {"get N"};
  for (const std::string& form : CounterActionForms()) forms.push_back(form + " N");
  return forms;
}

Job CounterJob(const Invocation& call) {
  if (call.words.empty()) throw UsageError{"counter needs an action"};
  const std::string& action = call.words[0];
  if (action == "get") {
    Expect(call, 2);
    const auto counter = static_cast<int32_t>(Number(call.words[1], 1, "counter"));
    return OnUnit([counter](Board& h, const Invocation& c) {
      int32_t value = 0;
      const int32_t result = h.Count(counter, value);
      if (result != ResultOk)
        return Failed(c, "reading counter " + std::to_string(counter), result);
      if (c.json) {
        PrintJson(Json{{"unit", c.unit}, {"counter", counter}, {"count", value}});
      } else {
        PrintLine(std::to_string(value));
      }
      return 0;
    });
  }
  int32_t code = -1;
  std::size_t counterArg = 1;
  if (IsCounterSetting(action)) {
    Expect(call, 3);
    code = CounterActionOfWords(action, call.words[1]);
    if (code < 0) throw UsageError{"counter " + action + " takes " + CounterSettingValues(action)};
    counterArg = 2;
  } else if ((code = CounterActionOfWords("", action)) >= 0) {
    Expect(call, 2);
  } else {
    throw UsageError{"counter does not know '" + action + "'"};
  }
  const auto counter = static_cast<int32_t>(Number(call.words[counterArg], 1, "counter"));
  return OnUnit([counter, code, action](Board& h, const Invocation& c) {
    const int32_t result = h.SetCounter(counter, code);
    if (result != ResultOk)
      return Failed(c, "counter " + std::to_string(counter) + " " + action, result);
    return Done(c);
  });
}

void FwOptions(CLI::App& verb, Invocation& call) { verb.add_flag("--yes", call.yes); }

Job FwJob(const Invocation& call) {
  if (call.words.size() != 1 || call.words[0] != "upgrade") throw UsageError{"fw takes upgrade"};
  if (!call.yes) {
    throw UsageError{"fw upgrade sends the board into its firmware upgrade; add --yes to do it"};
  }
  return OnUnit([](Board& h, const Invocation& c) {
    const int32_t result = h.UpdateFw();
    if (result != ResultOk) return Failed(c, "requesting the firmware upgrade", result);
    return Done(c);
  });
}

}  // namespace

const std::vector<Verb>& Verbs() {
  static const std::vector<Verb> verbs = {
      {"list",
       {""},
       "Opens each unit in turn (only UNIT with -u) and prints its state: present (with the\n"
       "firmware version), not-found, in-use (another program holds the port, or it is not\n"
       "permitted), not-answering or open-failed. The library does not say which port a board\n"
       "is on. Exit status 0 once every unit was looked at.\n",
       nullptr,
       ListJob},
      {"info", {""}, "Prints the board's two firmware version fields.\n", nullptr, InfoJob},
      {"dout",
       {"get", "set BYTE", "default BYTE", "bit BIT [set|clear|toggle]"},
       "Reads the output byte, sets it, or sets the default the board keeps for it.\n"
       "'dout bit BIT' prints output BIT (0..7) as 0 or 1; set, clear or toggle changes that\n"
       "bit alone, reading the byte and writing it back.\n",
       nullptr,
       DoutJob},
      {"din",
       {"[--watch [--count N] [--interval MS] [--bits LIST]]", "bit BIT"},
       "Reads the sixteen inputs as a hex word and as bits (input 15 first); 'din bit BIT'\n"
       "prints input BIT (0..15) as 0 or 1. --watch prints each change with a timestamp and the\n"
       "bits that rose and fell, until interrupted or until N changes were seen, reading every\n"
       "MS milliseconds (20 by default); --bits 0,3,15 watches those inputs only.\n",
       DinOptions,
       DinJob},
      {"counter", CounterForms(), "Reads or drives counter N (0 or 1).\n", nullptr, CounterJob},
      {"fw",
       {"upgrade --yes"},
       "Sends the board its firmware-upgrade command. Without --yes nothing is sent.\n",
       FwOptions,
       FwJob},
      {"history",
       {"[--from TIME] [--to TIME] [--kinds LIST] [--din BITS] [--dout BITS] [--limit N] "
        "[--csv]"},
       HistoryHelp(),
       HistoryOptions,
       HistoryJob},
  };
  return verbs;
}

const Verb* FindVerb(const std::string& name) {
  for (const Verb& verb : Verbs()) {
    if (verb.name == name) return &verb;
  }
  return nullptr;
}
