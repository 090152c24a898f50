// SPDX-License-Identifier: MIT
#include "fleet_api.h"

#include "http_json.h"
#include "machine_id.h"

namespace fleet {

namespace {

using nlohmann::json;

// A unit number from 1 to FleetState::MostUnit, else 0.
int32_t UnitNumber(const std::string& text) {
  if (text.empty() || text.size() > 2 || text[0] == '0') return 0;
  int32_t number = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    number = number * 10 + (c - '0');
  }
  return number;
}

}  // namespace

FleetApi::FleetApi(FleetApiSettings settings, FleetState& state, FleetWatch& watch)
    : settings_(settings),
      state_(state),
      watch_(watch),
      feed_(state, settings.control, settings.mostPages, settings.mostPagesPerAddress) {}

void FleetApi::RegisterOff(const panel::PanelApi::RouteAdder& route) {
  const panel::PanelApi::Handler off = [](const httplib::Request&, httplib::Response& response) {
    panel::Fail(response, 404, "the fleet page is off: [panel] fleet = true shows it");
  };
  route("GET", "/api/fleet(/.*)?", off);
  route("PUT", "/api/fleet/.*", off);
}

void FleetApi::Register(const panel::PanelApi::RouteAdder& route) {
  route("GET", "/api/fleet", [this](const httplib::Request&, httplib::Response& response) {
    uint64_t version = 0;
    response.set_content(state_.Frame(0, settings_.control, version) + "\n", panel::JsonType);
  });
  route("GET", "/api/fleet/events",
        [this](const httplib::Request& request, httplib::Response& response) {
          Events(request, response);
        });
  route("PUT", "/api/fleet/([^/]*)/units/([^/]*)/dout/([^/]*)",
        [this](const httplib::Request& request, httplib::Response& response) {
          Drive(request, response);
        });
}

void FleetApi::Events(const httplib::Request& request, httplib::Response& response) {
  std::shared_ptr<FleetFeed::Listener> listener = feed_.Listen(request.remote_addr);
  if (!listener) {
    panel::Fail(response, 503,
                "too many fleet pages are open at once (at most " +
                    std::to_string(settings_.mostPages) + ", and " +
                    std::to_string(settings_.mostPagesPerAddress) + " from one address)");
    return;
  }
  panel::StreamEvents(
      response,
      [listener](std::string& frame, std::chrono::milliseconds bound) {
        return listener->Next(frame, bound);
      },
      [this] { return state_.Stopped(); });
}

void FleetApi::Drive(const httplib::Request& request, httplib::Response& response) {
  if (!settings_.control) {
    panel::Fail(response, 403,
                "the other machines' outputs are not driven from here: [panel] fleet-control = "
                "true allows it");
    return;
  }
  const std::string machine = request.matches[1];
  const int32_t unit = UnitNumber(request.matches[2]);
  const std::string bit = request.matches[3];
  if (!tolvard::ValidMachineId(machine)) {
    panel::Fail(response, 404, "'" + machine + "' is no machine id");
    return;
  }
  if (unit == 0) {
    panel::Fail(response, 404, "unit '" + std::string(request.matches[2]) + "' does not exist");
    return;
  }
  if (bit.size() != 1 || bit[0] < '0' || bit[0] > '7') {
    panel::Fail(response, 404, "output bit '" + bit + "' does not exist: the bits are 0 to 7");
    return;
  }
  json body;
  bool on = false;
  if (!panel::BodyOf(request, response, body) || !panel::BoolOf(body, "on", response, on)) return;
  const std::string status = state_.StatusOf(machine);
  if (status != "online") {
    panel::Fail(response, 409,
                "machine " + machine + " is " + (status.empty() ? "not known" : status) +
                    ": nothing was sent");
    return;
  }
  const Driven driven = watch_.Drive(machine, unit, bit[0] - '0', on, settings_.commandWait);
  switch (driven.end) {
    case Driven::End::NotConnected:
      panel::Fail(response, 503, "the broker is not reached: nothing was sent");
      return;
    case Driven::End::Busy:
      panel::Fail(response, 503,
                  "too many commands wait for their machines' answers: nothing was sent, try "
                  "again");
      return;
    case Driven::End::TimedOut:
      panel::Fail(response, 504,
                  "machine " + machine + " did not answer within " +
                      std::to_string(settings_.commandWait.count()) + " ms");
      return;
    case Driven::End::Answered:
      break;
  }
  const json& answer = driven.answer;
  if (answer.value("ok", false) != true) {
    panel::Fail(response, 502,
                "machine " + machine + ": " +
                    (answer.contains("error") && answer["error"].is_string()
                         ? answer["error"].get<std::string>()
                         : std::string("the command failed")));
    return;
  }
  panel::Reply(response, {{"machine", machine}, {"unit", unit}, {"bit", bit[0] - '0'}, {"on", on}});
}

}  // namespace fleet
