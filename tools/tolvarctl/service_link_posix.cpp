// SPDX-License-Identifier: MIT
#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <nlohmann/json.hpp>
#include <vector>

#include "TOLVAR.h"
#include "counter_action_text.h"
#include "result_text.h"
#include "service_link.h"
#include "tool_platform.h"

using nlohmann::json;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int GreetingMs = 5000;   // for the answer to hello
constexpr int AnswerMs = 30000;    // for a request's answer: the board's own time-outs are shorter
constexpr int WatchSliceMs = 100;  // between looks at the interrupt flag while watching
constexpr std::size_t MostLine = 1 << 20;  // bytes of one line from the service
constexpr std::size_t MostEvents = 256;    // events kept while an answer is awaited
constexpr const char* SystemSocket = "/run/tolvar/tolvard.sock";

bool Exists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

}  // namespace

struct ServiceLink {
  std::string path;
  int fd = -1;
  std::string in;
  std::vector<int32_t> units;
  std::deque<json> events;
  int64_t nextId = 1;

  ~ServiceLink() {
    if (fd >= 0) close(fd);
  }

  ServiceFailure Lost(const std::string& what) const {
    return ServiceFailure{ExitNoBoard, 0, "service-lost", "the service at " + path + " " + what};
  }

  void Send(const json& request) {
    const std::string line = request.dump() + "\n";
    std::size_t sent = 0;
    while (sent < line.size()) {
      const ssize_t n = send(fd, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw Lost(std::string("stopped answering (") + std::strerror(errno) + ")");
      sent += static_cast<std::size_t>(n);
    }
  }

  // The next line, parsed; false when none came within ms. Throws when the service closed
  // the connection or sent something that is not a line of JSON.
  bool ReadLine(int ms, json& line) {
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      const std::size_t newline = in.find('\n');
      if (newline != std::string::npos) {
        line = json::parse(in.substr(0, newline), nullptr, false);
        in.erase(0, newline + 1);
        if (line.is_discarded() || !line.is_object()) throw Lost("sent a line that is not JSON");
        return true;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      pollfd p{fd, POLLIN, 0};
      const int ready = poll(&p, 1, static_cast<int>(left));
      if (ready < 0 && errno != EINTR) throw Lost(std::string("failed: ") + std::strerror(errno));
      if (ready <= 0) continue;
      char bytes[4096];
      const ssize_t n = recv(fd, bytes, sizeof bytes, 0);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) throw Lost("closed the connection");
      if (in.size() + static_cast<std::size_t>(n) > MostLine) throw Lost("sent too long a line");
      in.append(bytes, static_cast<std::size_t>(n));
    }
  }

  // Sends request with an id of its own and waits for its answer; events that come meanwhile
  // are kept for a watch.
  json Request(json request) {
    const int64_t id = nextId++;
    request["id"] = id;
    Send(request);
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(AnswerMs);
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      json line;
      if (left <= 0 || !ReadLine(static_cast<int>(left), line)) {
        throw Lost("did not answer within " + std::to_string(AnswerMs / 1000) + " s");
      }
      if (line.contains("event")) {
        if (events.size() >= MostEvents) events.pop_front();
        events.push_back(line);
        continue;
      }
      if (line.contains("id") && line["id"] == id) return line;
      if (line.contains("error") && line["id"].is_null()) return line;  // about the connection
    }
  }
};

namespace {

// The result code a reading's error names ("ResultBadReply: ...").
int32_t ResultOfText(const std::string& text) {
  for (int32_t result :
       {ResultBadReply, ResultBusy, ResultInvalidHandle, ResultInvalidArgument, ResultCommError}) {
    if (text.rfind(ResultName(result) + ":", 0) == 0) return result;
  }
  return ResultCommError;
}

class ServiceBoard : public Board {
 public:
  ServiceBoard(ServiceLink& link, int32_t unit, json snapshot)
      : link_(link), unit_(unit), snapshot_(std::move(snapshot)) {}

  int32_t FwVersion(std::string& version, std::string& detail) override {
    const json& firmware = snapshot_["firmware"];
    if (State() == "present" && firmware["version"].is_string()) {
      version = firmware["version"].get<std::string>();
      detail = firmware["detail"].is_string() ? firmware["detail"].get<std::string>() : "";
      return ResultOk;
    }
    const int32_t result = ReadResult();
    return result == ResultOk ? ResultBadReply : result;
  }
  int32_t Din(uint16_t& inputs) override {
    const int32_t result = ReadResult();
    if (result == ResultOk) inputs = snapshot_["din"].get<uint16_t>();
    return result;
  }
  int32_t Dout(uint8_t& outputs) override {
    const int32_t result = ReadResult();
    if (result == ResultOk) outputs = snapshot_["dout"].get<uint8_t>();
    return result;
  }
  int32_t Count(int32_t counter, int32_t& value) override {
    const int32_t result = ReadResult();
    if (result == ResultOk) value = snapshot_["counters"][counter]["value"].get<int32_t>();
    return result;
  }
  int32_t SetDout(uint8_t value) override {
    return Command({{"op", "set-dout"}, {"value", value}});
  }
  int32_t SetDoutDefault(uint8_t value) override {
    return Command({{"op", "set-default"}, {"value", value}});
  }
  // The service switches the bit itself, so another client's write cannot fall between.
  int32_t SetDoutBit(int bit, bool on, uint8_t& outputs) override {
    const int32_t result = Command({{"op", "set-dout-bit"}, {"bit", bit}, {"on", on}});
    if (result == ResultOk && snapshot_["dout"].is_number()) {
      outputs = snapshot_["dout"].get<uint8_t>();
    }
    return result;
  }
  int32_t SetCounter(int32_t counter, int32_t action) override {
    const std::string words = CounterActionWordsOf(action);
    return Command({{"op", "counter"}, {"counter", counter}, {"action", words}});
  }
  int32_t UpdateFw() override { return Command({{"op", "upgrade"}}); }

  // Each unit event of the subscription is a reading; the service reads at its own interval.
  bool NextDin(uint32_t, int32_t& result, uint16_t& inputs) override {
    if (!subscribed_) {
      const json answer = link_.Request({{"op", "subscribe"}, {"unit", unit_}});
      if (!answer.contains("result")) throw Refused(answer);
      subscribed_ = true;
    }
    while (!toolplatform::Interrupted()) {
      json event;
      if (!link_.events.empty()) {
        event = link_.events.front();
        link_.events.pop_front();
      } else if (!link_.ReadLine(WatchSliceMs, event)) {
        continue;
      }
      if (!event.contains("event") || !event["unit"].is_object() ||
          event["unit"]["unit"] != unit_) {
        if (event.contains("error")) throw Refused(event);
        continue;
      }
      snapshot_ = event["unit"];
      result = Din(inputs);
      return true;
    }
    return false;
  }

 private:
  static std::string CounterActionWordsOf(int32_t action) {
    for (const CounterActionWords& words : CounterActionTable) {
      if (words.action != action) continue;
      return words.setting == nullptr ? words.value
                                      : std::string(words.setting) + " " + words.value;
    }
    return "";
  }

  std::string State() const {
    return snapshot_["state"].is_string() ? snapshot_["state"].get<std::string>() : "";
  }
  // What the reading the snapshot holds came to, as the library's result.
  int32_t ReadResult() const {
    if (State() != "present") return ResultCommError;
    if (snapshot_["din"].is_number()) return ResultOk;
    return snapshot_.contains("readError") ? ResultOfText(snapshot_["readError"].get<std::string>())
                                           : ResultCommError;
  }
  ServiceFailure Refused(const json& answer) const {
    const json& error = answer["error"];
    return ServiceFailure{ExitFailed, error.value("code", 0),
                          error.value("name", std::string("service-error")),
                          "the service at " + link_.path + ": " +
                              error.value("message", std::string("refused the request"))};
  }
  // A command's answer: the unit afterwards, or the board's result; anything else the service
  // says is its own failure.
  int32_t Command(json request) {
    request["unit"] = unit_;
    const json answer = link_.Request(request);
    if (answer.contains("result")) {
      snapshot_ = answer["result"];
      return ResultOk;
    }
    const json& error = answer["error"];
    const std::string name = error.value("name", std::string());
    if (name == "board-failed") return error.value("result", ResultCommError);
    if (name == "unit-unavailable") return ResultCommError;  // lost since it was read
    ServiceFailure failure = Refused(answer);
    if (name == "stopping") failure.exitStatus = ExitNoBoard;
    throw failure;
  }

  ServiceLink& link_;
  const int32_t unit_;
  json snapshot_;
  bool subscribed_ = false;
};

}  // namespace

std::string DefaultSocketPath() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/') {
    const std::string own = std::string(runtime) + "/tolvar/tolvard.sock";
    if (Exists(own)) return own;
  }
  return SystemSocket;
}

ServiceReach ReachService(const std::string& path) {
  ServiceReach reach;
  reach.name = "no-service";
  auto link = std::make_shared<ServiceLink>();
  link->path = path;
  sockaddr_un address{};
  if (path.size() >= sizeof address.sun_path) {
    reach.why = "no service answers at " + path + " (too long a path for a socket)";
    return reach;
  }
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  link->fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (link->fd < 0 ||
      connect(link->fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    reach.code = errno;
    reach.why = "no service answers at " + path + " (" + std::strerror(errno) + ")";
    return reach;
  }
  json answer;
  try {
    try {
      link->Send({{"op", "hello"}, {"id", 0}});
    } catch (const ServiceFailure&) {
      // Refused and closed before the line went out: the refusal is still there to read.
    }
    if (!link->ReadLine(GreetingMs, answer)) {
      reach.why = "the service at " + path + " did not answer within " +
                  std::to_string(GreetingMs / 1000) + " s";
      return reach;
    }
  } catch (const ServiceFailure& failure) {
    reach.why = failure.message;
    return reach;
  }
  if (answer.contains("error")) {
    const json& error = answer["error"];
    reach.refused = true;
    reach.code = error.value("code", 0);
    reach.name = error.value("name", std::string("service-error"));
    reach.why = "the service at " + path +
                " refused: " + error.value("message", std::string("no reason given"));
    return reach;
  }
  const json& units = answer["result"]["units"];
  if (!units.is_array()) {
    reach.why = "the service at " + path + " did not greet as tolvard";
    return reach;
  }
  for (const json& unit : units) {
    if (unit.is_number_integer()) link->units.push_back(unit.get<int32_t>());
  }
  reach.link = link;
  return reach;
}

bool ServiceServes(const ServiceLink& link, int32_t unit) {
  for (int32_t served : link.units) {
    if (served == unit) return true;
  }
  return false;
}

std::string ServicePath(const ServiceLink& link) { return link.path; }

BoardOpen OpenThroughService(ServiceLink& link, int32_t unit) {
  BoardOpen open;
  const json answer = link.Request({{"op", "get"}, {"unit", unit}});
  if (!answer.contains("result") || !answer["result"].is_object()) {
    const json& error = answer["error"];
    throw ServiceFailure{ExitNoBoard, error.value("code", 0),
                         error.value("name", std::string("service-error")),
                         "the service at " + link.path + ": " +
                             error.value("message", std::string("refused the request"))};
  }
  const json& snapshot = answer["result"];
  const std::string state = snapshot.value("state", std::string());
  if (state == "present" || state == "not-answering") {
    open.board = std::make_unique<ServiceBoard>(link, unit, snapshot);
    return open;
  }
  // The words are tolvarctl's own, as when it opens the port itself.
  open.error = snapshot.value("openError", 0);
  if (state == "not-found") {
    open.failure = {"not-found", "no board was found"};
  } else if (state == "in-use") {
    open.failure = {"in-use", "the board's port is in use by another program, or not permitted"};
  } else {
    open.failure = DescribeOpenFailure(open.error);
  }
  return open;
}

json AskService(ServiceLink& link, const json& request) { return link.Request(request); }
