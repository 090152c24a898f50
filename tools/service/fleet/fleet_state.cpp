// SPDX-License-Identifier: MIT
#include "fleet_state.h"

#include <nlohmann/json.hpp>
#include <vector>

#include "machine_id.h"
#include "service_log.h"

namespace fleet {

namespace {

using nlohmann::json;

std::vector<std::string> Levels(const std::string& text) {
  std::vector<std::string> levels;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = text.find('/', start);
    levels.push_back(text.substr(start, slash - start));
    if (slash == std::string::npos) return levels;
    start = slash + 1;
  }
}

// "unit1" .. "unit99": the number, else 0.
int32_t UnitNumber(const std::string& level) {
  if (level.size() < 5 || level.size() > 6 || level.compare(0, 4, "unit") != 0) return 0;
  int32_t number = 0;
  for (std::size_t i = 4; i < level.size(); ++i) {
    if (level[i] < '0' || level[i] > '9') return 0;
    number = number * 10 + (level[i] - '0');
  }
  return level[4] == '0' ? 0 : number;
}

// The whole number at value[key] when it is one from 0 to most.
std::optional<uint32_t> Number(const json& value, const char* key, uint32_t most) {
  const auto found = value.find(key);
  if (found == value.end() || !found->is_number_unsigned()) return std::nullopt;
  const uint64_t number = found->get<uint64_t>();
  if (number > most) return std::nullopt;
  return static_cast<uint32_t>(number);
}

std::string Word(const json& value, const char* key) {
  const auto found = value.find(key);
  return found != value.end() && found->is_string() ? found->get<std::string>() : "";
}

json UnitJson(int32_t number, const UnitView& unit) {
  return {{"unit", number},
          {"state", unit.state.empty() ? json(nullptr) : json(unit.state)},
          {"din", unit.din ? json(*unit.din) : json(nullptr)},
          {"dout", unit.dout ? json(*unit.dout) : json(nullptr)},
          {"firmware", unit.firmware.empty() ? json(nullptr) : json(unit.firmware)},
          {"ts", unit.ts.empty() ? json(nullptr) : json(unit.ts)}};
}

}  // namespace

MachineView* FleetState::MachineFor(const std::string& id) {
  const auto found = machines_.find(id);
  if (found != machines_.end()) return &found->second;
  if (machines_.size() >= MostMachines) {
    if (!toldTooMany_) {
      tolvard::Log(tolvard::LogLevel::Warning,
                   "panel: the fleet shows %zu machines at most; those beyond are left out",
                   MostMachines);
      toldTooMany_ = true;
    }
    return nullptr;
  }
  return &machines_[id];
}

void FleetState::Changed(MachineView& machine) {
  machine.version = ++version_;
  changed_.notify_all();
}

void FleetState::Take(const std::string& topic, const std::string& payload) {
  const std::string head = prefix_ + "/";
  if (topic.compare(0, head.size(), head) != 0 || payload.size() > MostPayload) return;
  const std::vector<std::string> levels = Levels(topic.substr(head.size()));
  if (levels.size() < 2 || levels.size() > 3 || !tolvard::ValidMachineId(levels[0])) return;
  const std::string& leaf = levels.back();
  std::lock_guard<std::mutex> guard(mutex_);
  if (levels.size() == 2) {
    if (leaf != "status") return;
    // An empty retained message takes the machine's status away: it is gone.
    if (payload.empty()) {
      const auto found = machines_.find(levels[0]);
      if (found == machines_.end() || found->second.gone) return;
      found->second = MachineView{};
      found->second.gone = true;
      Changed(found->second);
      return;
    }
    if (payload != "online" && payload != "offline") return;
    MachineView* machine = MachineFor(levels[0]);
    if (machine == nullptr || (machine->status == payload && !machine->gone)) return;
    machine->status = payload;
    machine->gone = false;
    Changed(*machine);
    return;
  }
  const int32_t number = UnitNumber(levels[1]);
  if (number < 1 || number > MostUnit) return;
  if (leaf != "status" && leaf != "din" && leaf != "dout" && leaf != "firmware") return;
  const json value = json::parse(payload, nullptr, false);
  if (!value.is_object()) return;
  MachineView* machine = MachineFor(levels[0]);
  if (machine == nullptr) return;
  UnitView& unit = machine->units[number];
  const UnitView before = unit;
  if (leaf == "status") {
    const std::string state = Word(value, "state");
    if (!state.empty()) unit.state = state;
  } else if (leaf == "din") {
    if (auto din = Number(value, "value", 0xFFFF)) unit.din = static_cast<uint16_t>(*din);
  } else if (leaf == "dout") {
    if (auto dout = Number(value, "value", 0xFF)) unit.dout = static_cast<uint8_t>(*dout);
  } else {
    const std::string version = Word(value, "version");
    if (!version.empty()) unit.firmware = version;
  }
  const bool same = unit.state == before.state && unit.din == before.din &&
                    unit.dout == before.dout && unit.firmware == before.firmware;
  if (same && machine->version != 0) return;
  const std::string ts = Word(value, "ts");
  if (!ts.empty() && leaf != "firmware") unit.ts = ts;
  machine->gone = false;
  Changed(*machine);
}

void FleetState::Link(bool up) {
  std::lock_guard<std::mutex> guard(mutex_);
  linked_ = up;
  ++version_;
  changed_.notify_all();
}

std::string FleetState::Frame(uint64_t since, bool control, uint64_t& upTo) const {
  json machines = json::array();
  std::lock_guard<std::mutex> guard(mutex_);
  for (const auto& entry : machines_) {
    const MachineView& machine = entry.second;
    if (machine.version <= since || (since == 0 && machine.gone)) continue;
    json units = json::array();
    for (const auto& unit : machine.units) units.push_back(UnitJson(unit.first, unit.second));
    machines.push_back({{"id", entry.first},
                        {"status", machine.status.empty() ? json(nullptr) : json(machine.status)},
                        {"gone", machine.gone},
                        {"units", std::move(units)}});
  }
  upTo = version_;
  return json{{"full", since == 0},
              {"link", linked_ ? "up" : "down"},
              {"control", control},
              {"prefix", prefix_},
              {"machines", std::move(machines)}}
      .dump(-1, ' ', false, json::error_handler_t::replace);
}

uint64_t FleetState::WaitBeyond(uint64_t seen, std::chrono::milliseconds bound) const {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait_for(lock, bound, [&] { return stopping_ || version_ > seen; });
  return stopping_ ? seen : version_;
}

bool FleetState::WaitUntil(std::chrono::steady_clock::time_point then) const {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait_until(lock, then, [&] { return stopping_; });
  return !stopping_;
}

void FleetState::Stop() {
  std::lock_guard<std::mutex> guard(mutex_);
  stopping_ = true;
  changed_.notify_all();
}

bool FleetState::Stopped() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return stopping_;
}

std::string FleetState::StatusOf(const std::string& machine) const {
  std::lock_guard<std::mutex> guard(mutex_);
  const auto found = machines_.find(machine);
  return found == machines_.end() ? "" : found->second.status;
}

std::size_t FleetState::Machines() const {
  std::lock_guard<std::mutex> guard(mutex_);
  std::size_t count = 0;
  for (const auto& entry : machines_) count += entry.second.gone ? 0 : 1;
  return count;
}

}  // namespace fleet
