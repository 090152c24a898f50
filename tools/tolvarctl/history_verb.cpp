// SPDX-License-Identifier: MIT
#include "history_verb.h"

#include <algorithm>
#include <cstdio>

#include "number_text.h"
#include "output.h"
#include "service_link.h"

namespace {

constexpr uint32_t MostRows = 1000000;  // --limit at most
constexpr uint32_t PageRows = 1000;     // rows asked for in one request

// CSV's columns; a row leaves empty what its kind does not have.
const char* const CsvHeader =
    "time,unit,kind,din,dout,din_rose,din_fell,dout_rose,dout_fell,count0,count1,state,command,"
    "argument,from,outcome,result";

std::string Text(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  return v.dump();
}

std::string List(const Json& bits, const char* separator) {
  std::string text;
  for (const Json& bit : bits) text += (text.empty() ? "" : separator) + Text(bit);
  return text;
}

std::string From(const Json& row) {
  const Json& from = row["from"];
  const std::string frontEnd = from.value("frontEnd", std::string());
  const std::string client = from.value("client", std::string());
  if (frontEnd.empty() && client.empty()) return "";
  return frontEnd + (client.empty() ? "" : " " + client);
}

std::string Csv(const std::string& field) {
  if (field.find_first_of(",\"\n") == std::string::npos) return field;
  std::string quoted = "\"";
  for (char c : field) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
  return quoted + "\"";
}

std::string RowText(const Json& row) {
  const std::string kind = Text(row["kind"]);
  std::string text = Text(row["time"]) + " unit " + Text(row["unit"]) + " " + kind;
  if (kind == "change") {
    text += " din " + Text(row["dinHex"]) + " dout " + Text(row["doutHex"]);
    const char* parts[][2] = {{"dinRose", " din rose "},
                              {"dinFell", " din fell "},
                              {"doutRose", " dout rose "},
                              {"doutFell", " dout fell "}};
    for (const auto& part : parts) {
      if (!row[part[0]].empty()) text += part[1] + List(row[part[0]], ",");
    }
  } else if (kind == "counters") {
    text += " " + List(row["counts"], " ");
  } else if (kind == "state") {
    text += " " + Text(row["state"]);
    if (row.contains("openError")) text += " error " + Text(row["openError"]);
    if (Text(row["readResult"]) != "ResultOk") text += " reading " + Text(row["readResult"]);
  } else if (kind == "command") {
    const std::string argument = Text(row["argument"]);
    text += " " + Text(row["command"]) + (argument.empty() ? "" : " " + argument);
    const std::string from = From(row);
    if (!from.empty()) text += " from " + from;
    text += ": " + Text(row["outcome"]);
    if (Text(row["outcome"]) == "board-failed") text += " " + Text(row["result"]);
  }
  return text;
}

std::string RowCsv(const Json& row) {
  const std::string kind = Text(row["kind"]);
  const bool change = kind == "change";
  const bool counters = kind == "counters";
  const bool command = kind == "command";
  const std::string fields[] = {
      Text(row["time"]),
      Text(row["unit"]),
      kind,
      change ? Text(row["dinHex"]) : "",
      change ? Text(row["doutHex"]) : "",
      change ? List(row["dinRose"], " ") : "",
      change ? List(row["dinFell"], " ") : "",
      change ? List(row["doutRose"], " ") : "",
      change ? List(row["doutFell"], " ") : "",
      counters ? Text(row["counts"][0]) : "",
      counters ? Text(row["counts"][1]) : "",
      kind == "state" ? Text(row["state"]) : "",
      command ? Text(row["command"]) : "",
      command ? Text(row["argument"]) : "",
      command ? From(row) : "",
      command ? Text(row["outcome"]) : "",
      command ? Text(row["result"]) : "",
  };
  std::string line;
  for (const std::string& field : fields) line += (line.empty() ? "" : ",") + Csv(field);
  // The first field is never empty, so a row never begins with the separator.
  return line;
}

Json BitList(const std::vector<std::string>& words, uint32_t most, const std::string& what) {
  Json bits = Json::array();
  for (const std::string& word : words) {
    uint32_t bit = 0;
    if (!ParseNumber(word, most, bit)) {
      throw UsageError{what + " '" + word + "' is not a bit from 0 to " + std::to_string(most)};
    }
    bits.push_back(bit);
  }
  return bits;
}

}  // namespace

std::string HistoryHelp() {
  return "Prints what tolvard recorded of the units (only UNIT with -u), oldest first, a row a\n"
         "line: each change of the inputs and outputs with the bits that rose and fell, each\n"
         "change of a unit's state, the counters as sampled, and each command with who sent\n"
         "it and what came of it. TIME is now, -N followed by s, m, h or d (\"-10m\"), or\n"
         "2026-12-18T15:30:00Z; the window is --from (-1h by default) to --to (now).\n"
         "--kinds changes,counters,commands,states keeps those kinds; --din 5 and --dout 0,1\n"
         "keep the changes in which one of those bits moved. --limit N prints N rows at most\n"
         "(1000 by default). --csv prints a header and a row a line; --json an object a line.\n"
         "The history lives in the service: this verb goes through it, never with --direct.\n";
}

void HistoryOptions(CLI::App& verb, Invocation& call) {
  verb.add_option("--from", call.from);
  verb.add_option("--to", call.to);
  verb.add_option("--kinds", call.kinds)->delimiter(',');
  verb.add_option("--din", call.dinBits)->delimiter(',');
  verb.add_option("--dout", call.doutBits)->delimiter(',');
  verb.add_option("--limit", call.limit);
  verb.add_flag("--csv", call.csv);
}

Job HistoryJob(const Invocation& call) {
  if (!call.words.empty()) throw UsageError{"history takes options only"};
  if (call.route == Route::Direct) {
    throw UsageError{
        "the history lives in the service (tolvard), not on the board: history "
        "does not go with --direct"};
  }
  if (call.csv && call.json) throw UsageError{"--csv and --json do not go together"};
  Json request{{"op", "history"}};
  if (!call.from.empty()) request["from"] = call.from;
  if (!call.to.empty()) request["to"] = call.to;
  if (!call.kinds.empty()) request["kinds"] = call.kinds;
  if (!call.dinBits.empty()) request["din"] = BitList(call.dinBits, 15, "input bit");
  if (!call.doutBits.empty()) request["dout"] = BitList(call.doutBits, 7, "output bit");
  uint32_t limit = PageRows;
  if (!call.limit.empty() && (!ParseNumber(call.limit, MostRows, limit) || limit == 0)) {
    throw UsageError{"--limit '" + call.limit + "' is not a number from 1 to " +
                     std::to_string(MostRows)};
  }
  return [request, limit](const Invocation& c) {
    if (c.service == nullptr) {
      const std::string path = c.socket.empty() ? DefaultSocketPath() : c.socket;
      return ReportFailure(c.json, ExitNoBoard, 0, "no-service",
                           "the history lives in the service, and no service answers at " + path);
    }
    Json ask = request;
    if (c.unitGiven) ask["unit"] = c.unit;
    if (c.csv) PrintLine(CsvHeader);
    uint32_t printed = 0;
    for (;;) {
      ask["limit"] = std::min(PageRows, limit - printed);
      const nlohmann::json answer = AskService(*c.service, nlohmann::json::parse(ask.dump()));
      if (!answer.contains("result")) {
        const nlohmann::json& error = answer["error"];
        return ReportFailure(c.json, ExitFailed, error.value("code", 0),
                             error.value("name", std::string("service-error")),
                             error.value("message", std::string("the service refused")));
      }
      const Json result = Json::parse(answer["result"].dump());
      for (const Json& row : result["events"]) {
        if (c.json) {
          PrintJson(row);
        } else {
          PrintLine(c.csv ? RowCsv(row) : RowText(row));
        }
        ++printed;
      }
      if (result["next"].is_null()) return 0;
      if (printed >= limit) {
        std::fprintf(stderr, "tolvarctl: more rows follow: raise --limit or narrow the window\n");
        return 0;
      }
      // The window as the service read it first: "-1h" and "now" would move on.
      ask["from"] = result["from"];
      ask["to"] = result["to"];
      ask["cursor"] = result["next"];
    }
  };
}
