// SPDX-License-Identifier: MIT
#include "panel_api.h"

#include <algorithm>
#include <system_error>

#include "counter_action_text.h"
#include "http_json.h"
#include "number_text.h"
#include "result_text.h"
#include "unit_json.h"
#include "unit_text.h"
#include "web_assets.h"

namespace panel {

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;
using tolvard::CommandKind;
using tolvard::UnitOwner;
using unitwatch::CommandOutcome;
using unitwatch::UnitSnapshot;

// body[name] as a byte: a whole number 0..255, or a text of one ("0xA5", "0b101", "165").
bool ByteOf(const json& body, const char* name, httplib::Response& response, uint8_t& byte) {
  const std::string field = std::string("\"") + name + "\"";
  if (!body.contains(name)) {
    Fail(response, 400, "the body needs " + field + ": a byte from 0 to 255");
    return false;
  }
  const json& value = body[name];
  uint32_t number = 0;
  if (value.is_number_unsigned()) {
    if (value.get<uint64_t>() > 255) {
      Fail(response, 400, field + " is " + value.dump() + ", above 255");
      return false;
    }
    number = value.get<uint32_t>();
  } else if (value.is_number_integer()) {
    Fail(response, 400, field + " is " + value.dump() + ", below 0");
    return false;
  } else if (value.is_string()) {
    if (!ParseNumber(value.get<std::string>(), 255, number)) {
      Fail(response, 400,
           field + " " + value.dump() + " is not a byte from 0 to 255 (decimal, 0x.. or 0b..)");
      return false;
    }
  } else {
    Fail(response, 400, field + " must be a whole number from 0 to 255, not " + value.dump());
    return false;
  }
  byte = static_cast<uint8_t>(number);
  return true;
}

std::string RegexEscaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (std::string(".^$|()[]{}*+?\\").find(c) != std::string::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace

PanelApi::PanelApi(ApiSettings settings, tolvard::SnapshotHub& hub,
                   std::map<int32_t, tolvard::UnitOwner*> owners)
    : settings_(std::move(settings)),
      hub_(hub),
      owners_(std::move(owners)),
      feed_(
          hub_, [this](const std::vector<UnitSnapshot>& units) { return UnitsBody(units); },
          settings_.mostPages, settings_.mostPagesPerAddress) {}

void PanelApi::Route(httplib::Server& server, const std::string& method, const std::string& pattern,
                     Handler handler) {
  routes_.emplace_back(method, std::regex(pattern));
  if (method == "GET") server.Get(pattern, handler);
  if (method == "PUT") server.Put(pattern, handler);
  if (method == "POST") server.Post(pattern, handler);
}

UnitOwner* PanelApi::UnitOf(const std::string& text, httplib::Response& response) {
  int32_t number = 0;
  if (ParseUnit(text, number)) {
    const auto found = owners_.find(number);
    if (found != owners_.end()) return found->second;
  }
  Fail(response, 404,
       "unit '" + text + "' does not exist: the panel serves units " +
           UnitList(hub_.Units(), ", ", " and "));
  return nullptr;
}

std::string PanelApi::UnitsBody(const std::vector<UnitSnapshot>& units) const {
  json shown = json::array();
  for (const UnitSnapshot& unit : units) shown.push_back(unitwatch::UnitJson(unit));
  // How often the owners read the boards while a page listens.
  const auto period =
      owners_.empty() ? std::chrono::milliseconds(0) : owners_.begin()->second->Settings().interval;
  return json{
      {"units", shown}, {"upgradeAllowed", settings_.allowUpgrade}, {"periodMs", period.count()}}
      .dump(-1, ' ', false, json::error_handler_t::replace);
}

bool PanelApi::Run(UnitOwner& owner, const tolvard::Command& command, Clock::time_point deadline,
                   httplib::Response& response, tolvard::CommandDone& done) {
  const std::string who = "unit " + std::to_string(owner.Unit());
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  tolvard::Command sent = command;
  sent.from.frontEnd = "panel";  // for the history: which way the command came
  const tolvard::WaitedCommand waited =
      tolvard::SubmitAndWait(owner, sent, std::max(left, std::chrono::milliseconds(0)));
  switch (waited.end) {
    case tolvard::WaitEnd::Refused:
      Fail(response, 503,
           who + ": the command queue is full (" + std::to_string(owner.Settings().queueDepth) +
               " waiting); nothing was queued, try again");
      return false;
    case tolvard::WaitEnd::TimedOut:
      Fail(response, 504,
           who + ": not done within " + std::to_string(settings_.commandWait.count()) +
               " ms (the board is slow, or many commands wait); it stays queued and is "
               "carried out in its turn");
      return false;
    case tolvard::WaitEnd::Done:
      break;
  }
  if (waited.done.stopped) {
    Fail(response, 503, "the service is stopping; nothing was sent");
    return false;
  }
  done = waited.done;
  return true;
}

void PanelApi::Answer(httplib::Response& response, UnitOwner& owner,
                      const tolvard::Command& command) {
  tolvard::CommandDone done;
  if (!Run(owner, command, Clock::now() + settings_.commandWait, response, done)) return;
  const CommandOutcome& outcome = done.outcome;
  const std::string who = "unit " + std::to_string(owner.Unit());
  // A reading answers with the unit whatever its state: the state says what became of it.
  if (command.kind == tolvard::CommandKind::Read) {
    Reply(response, unitwatch::UnitJson(done.snapshot));
    return;
  }
  if (!outcome.sent) {
    response.status = 503;
    response.set_content(
        Text(json{{"error",
                   who + " is " + unitwatch::UnitStateWords(outcome.state) + ": nothing was sent"},
                  {"state", unitwatch::UnitStateName(outcome.state)}}),
        JsonType);
    return;
  }
  if (outcome.result != ResultOk) {
    response.status = 502;
    response.set_content(Text(json{{"error", who + ": " + ResultName(outcome.result) + ": " +
                                                 ResultMeaning(outcome.result)},
                                   {"state", unitwatch::UnitStateName(outcome.state)}}),
                         JsonType);
    return;
  }
  // The unit as the command left it: what it set, and the latest reading.
  Reply(response, unitwatch::UnitJson(done.snapshot));
}

void PanelApi::GetUnits(httplib::Response& response) {
  // One wait for the whole request, however many units it reads.
  const Clock::time_point deadline = Clock::now() + settings_.commandWait;
  std::vector<UnitSnapshot> units;
  for (int32_t unit : hub_.Units()) {
    tolvard::CommandDone done;
    if (!Run(*owners_.at(unit), tolvard::Command{}, deadline, response, done)) return;
    units.push_back(done.snapshot);
  }
  response.set_content(UnitsBody(units) + "\n", JsonType);
}

httplib::Server::HandlerResponse PanelApi::Guard(const httplib::Request& request,
                                                 httplib::Response& response) {
  RequestFacts facts;
  facts.method = request.method;
  facts.path = request.path;
  facts.host = request.get_header_value("Host");
  facts.hasOrigin = request.has_header("Origin");
  facts.origin = request.get_header_value("Origin");
  facts.authorization = request.get_header_value("Authorization");
  facts.cookie = request.get_header_value("Cookie");
  facts.hasQueryToken = request.has_param("token");
  facts.queryToken = request.get_param_value("token");
  const AccessDecision decision = CheckAccess(settings_.access, facts);
  if (decision.status != 0) {
    Fail(response, decision.status, decision.message);
    return httplib::Server::HandlerResponse::Handled;
  }
  if (decision.grantCookie) {
    // The token leaves the address bar; the page's own requests carry the cookie from now on.
    response.set_header("Set-Cookie", std::string(TokenCookie) + "=" + settings_.access.token +
                                          "; HttpOnly; SameSite=Strict; Path=/");
    response.set_redirect("/", 303);
    return httplib::Server::HandlerResponse::Handled;
  }
  return httplib::Server::HandlerResponse::Unhandled;
}

void PanelApi::NoRoute(const httplib::Request& request, httplib::Response& response) {
  std::string allowed;
  for (const auto& route : routes_) {
    if (std::regex_match(request.path, route.second) &&
        allowed.find(route.first) == std::string::npos) {
      allowed += (allowed.empty() ? "" : ", ") + route.first;
    }
  }
  if (allowed.empty()) {
    Fail(response, 404, "there is no " + request.path + " here");
    return;
  }
  response.set_header("Allow", allowed);
  Fail(response, 405,
       request.method + " is not taken by " + request.path + " (it takes " + allowed + ")");
}

// Reached only past the access checks, so a request without the token takes no place.
void PanelApi::Events(const httplib::Request& request, httplib::Response& response) {
  std::shared_ptr<LiveFeed::Listener> listener = feed_.Listen(request.remote_addr);
  if (!listener) {
    Fail(response, 503,
         "too many pages are open at once (at most " + std::to_string(settings_.mostPages) +
             ", and " + std::to_string(settings_.mostPagesPerAddress) + " from one address)");
    return;
  }
  StreamEvents(
      response,
      [listener](std::string& frame, std::chrono::milliseconds bound) {
        return listener->Next(frame, bound);
      },
      [this] { return feed_.Stopped(); });
}

void PanelApi::Register(httplib::Server& server,
                        const std::function<void(const RouteAdder&)>& more) {
  RegisterGuards(server);
  RegisterPage(server);
  RegisterUnits(server);
  RegisterOutputs(server);
  RegisterCounters(server);
  RegisterFirmware(server);
  if (more) {
    more([this, &server](const std::string& method, const std::string& pattern, Handler handler) {
      Route(server, method, pattern, std::move(handler));
    });
  }
  RegisterFallback(server);  // last: it takes every path the others did not
}

// The access checks before any route, the headers of every answer, and the errors' bodies.
void PanelApi::RegisterGuards(httplib::Server& server) {
  using httplib::Request;
  using httplib::Response;
  server.set_pre_routing_handler(
      [this](const Request& request, Response& response) { return Guard(request, response); });
  server.set_default_headers({
      {"Cache-Control", "no-store"},
      {"X-Content-Type-Options", "nosniff"},
      {"X-Frame-Options", "DENY"},
      {"Referrer-Policy", "no-referrer"},
      {"Content-Security-Policy",
       "default-src 'self'; img-src 'self' data:; frame-ancestors 'none'; base-uri 'none'; "
       "form-action 'none'"},
  });
  server.set_payload_max_length(4096);
  server.set_error_handler(
      httplib::Server::HandlerWithResponse([](const Request& request, Response& response) {
        if (!response.body.empty()) return httplib::Server::HandlerResponse::Handled;
        if (response.status == 400 && (request.method == "POST" || request.method == "PUT") &&
            !request.has_header("Content-Length")) {
          Fail(response, 400, request.method + " needs a Content-Length: send a body, {} or empty");
        } else {
          Fail(response, response.status,
               "the request was refused (HTTP " + std::to_string(response.status) + ")");
        }
        return httplib::Server::HandlerResponse::Handled;
      }));
  server.set_exception_handler([](const Request&, Response& response, std::exception_ptr error) {
    std::string what = "unknown";
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    Fail(response, 500, "the panel failed: " + what);
  });
}

// The page's own files.
void PanelApi::RegisterPage(httplib::Server& server) {
  using httplib::Request;
  using httplib::Response;
  for (std::size_t i = 0; i < WebAssetCount; ++i) {
    const WebAsset& asset = WebAssets[i];
    Route(server, "GET", RegexEscaped(asset.path), [&asset](const Request&, Response& response) {
      response.set_content(reinterpret_cast<const char*>(asset.data), asset.size,
                           asset.contentType);
    });
  }
}

// Both units, one unit, and the live feed of both.
void PanelApi::RegisterUnits(httplib::Server& server) {
  using httplib::Request;
  using httplib::Response;
  Route(server, "GET", "/api/units",
        [this](const Request&, Response& response) { GetUnits(response); });
  Route(server, "GET", "/api/events",
        [this](const Request& request, Response& response) { Events(request, response); });
  Route(server, "GET", "/api/units/([^/]*)", [this](const Request& request, Response& response) {
    if (UnitOwner* owner = UnitOf(request.matches[1], response)) {
      Answer(response, *owner, tolvard::Command{});
    }
  });
}

// The output byte, one output bit, and the default the board keeps.
void PanelApi::RegisterOutputs(httplib::Server& server) {
  using httplib::Request;
  using httplib::Response;
  // The output byte and its default take the same body: {"value": BYTE}.
  const auto byteRoute = [this, &server](const std::string& pattern, CommandKind kind) {
    Route(server, "PUT", pattern, [this, kind](const Request& request, Response& response) {
      UnitOwner* owner = UnitOf(request.matches[1], response);
      json body;
      tolvard::Command command;
      command.kind = kind;
      if (owner && BodyOf(request, response, body) &&
          ByteOf(body, "value", response, command.value)) {
        Answer(response, *owner, command);
      }
    });
  };
  byteRoute("/api/units/([^/]*)/dout", CommandKind::SetDout);
  Route(server, "PUT", "/api/units/([^/]*)/dout/([^/]*)",
        [this](const Request& request, Response& response) {
          UnitOwner* owner = UnitOf(request.matches[1], response);
          if (!owner) return;
          const std::string bit = request.matches[2];
          if (bit.size() != 1 || bit[0] < '0' || bit[0] > '7') {
            Fail(response, 404, "output bit '" + bit + "' does not exist: the bits are 0 to 7");
            return;
          }
          json body;
          tolvard::Command command;
          command.kind = CommandKind::SetDoutBit;
          command.bit = bit[0] - '0';
          if (BodyOf(request, response, body) && BoolOf(body, "on", response, command.on)) {
            Answer(response, *owner, command);
          }
        });
  byteRoute("/api/units/([^/]*)/default", CommandKind::SetDefault);
}

void PanelApi::RegisterCounters(httplib::Server& server) {
  using httplib::Request;
  using httplib::Response;
  Route(server, "POST", "/api/units/([^/]*)/counters/([^/]*)/([^/]*)",
        [this](const Request& request, Response& response) {
          UnitOwner* owner = UnitOf(request.matches[1], response);
          if (!owner) return;
          const std::string counter = request.matches[2];
          if (counter != "0" && counter != "1") {
            Fail(response, 404,
                 "counter '" + counter + "' does not exist: the counters are 0 and 1");
            return;
          }
          const int32_t action = CounterActionNamed(request.matches[3], '-');
          if (action < 0) {
            Fail(response, 404,
                 "'" + std::string(request.matches[3]) +
                     "' is no counter action: reset, start, stop, restart, "
                     "edge-rising, edge-falling, edge-both, debounce-on, "
                     "debounce-off");
            return;
          }
          json body;
          tolvard::Command command;
          command.kind = CommandKind::Counter;
          command.counter = counter == "0" ? 0 : 1;
          command.action = action;
          if (BodyOf(request, response, body)) Answer(response, *owner, command);
        });
}

// The firmware-upgrade request, offered only with allow-upgrade in [service].
void PanelApi::RegisterFirmware(httplib::Server& server) {
  using httplib::Request;
  using httplib::Response;
  Route(server, "POST", "/api/units/([^/]*)/upgrade",
        [this](const Request& request, Response& response) {
          UnitOwner* owner = UnitOf(request.matches[1], response);
          if (!owner) return;
          if (!settings_.allowUpgrade) {
            Fail(response, 403,
                 "the firmware upgrade request is not allowed by the configuration "
                 "(allow-upgrade in [service])");
            return;
          }
          json body;
          if (!BodyOf(request, response, body)) return;
          if (!body.contains("confirm") || body["confirm"] != true) {
            Fail(response, 400, "the upgrade request needs {\"confirm\": true}");
            return;
          }
          tolvard::Command command;
          command.kind = CommandKind::Upgrade;
          Answer(response, *owner, command);
        });
}

// Any other path: 405 with the methods it takes, or 404.
void PanelApi::RegisterFallback(httplib::Server& server) {
  using httplib::Request;
  using httplib::Response;
  const Handler noRoute = [this](const Request& request, Response& response) {
    NoRoute(request, response);
  };
  server.Get(".*", noRoute);
  server.Put(".*", noRoute);
  server.Post(".*", noRoute);
  server.Delete(".*", noRoute);
  server.Patch(".*", noRoute);
  server.Options(".*", noRoute);
}

}  // namespace panel
