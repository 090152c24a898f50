// SPDX-License-Identifier: MIT
#include "mqtt_front_end.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <vector>

#include "bridge_commands.h"
#include "bridge_payloads.h"
#include "home_assistant.h"
#include "machine_id.h"
#include "mqtt_config.h"
#include "service_log.h"
#include "time_text.h"
#include "unit_topics.h"

namespace tolvard {

namespace {

using nlohmann::json;

// What the connection did not take is offered again this often.
constexpr auto FlushEvery = std::chrono::milliseconds(100);
// Results waiting to be published at most; the publishing thread only falls this far behind
// when it cannot run at all, and then the oldest go.
constexpr std::size_t MostResults = 256;
// Discovery configs of ours waiting to be cleared at most: a machine has 28 a unit; more are
// somebody else's doing, and wait for the next connection.
constexpr std::size_t MostClears = 1024;

}  // namespace

struct MqttFrontEnd::Outbox {
  struct Result {
    int32_t unit = 0;
    std::string leaf;
    json id;
    CommandDone done;
  };
  std::mutex mutex;
  std::condition_variable wake;
  bool stop = false;
  // Counts connections and losses: a snapshot handed over for an earlier one is old.
  uint64_t connection = 0;
  bool lost = false;  // the publishing thread forgets what it holds
  std::map<int32_t, unitwatch::UnitSnapshot> changed;  // each unit's latest, not yet offered
  std::deque<Result> results;
  std::size_t dropped = 0;
  std::vector<std::string> clears;  // discovery configs to be removed from the broker

  // The network thread's, at each connection and each loss.
  uint64_t Connect() {
    std::lock_guard<std::mutex> guard(mutex);
    return ++connection;
  }
  void Lose() {
    {
      std::lock_guard<std::mutex> guard(mutex);
      ++connection;
      changed.clear();
      lost = true;
    }
    wake.notify_one();
  }
  // Called on a poller's thread (with the hub's lock held, from the hub): hand over, return.
  // A unit's snapshots come from its one poller, in order: the latest replaces the one before.
  void Changed(const unitwatch::UnitSnapshot& snapshot, uint64_t during) {
    {
      std::lock_guard<std::mutex> guard(mutex);
      if (stop || during != connection) return;
      changed[snapshot.unit] = snapshot;
    }
    wake.notify_one();
  }
  void Clear(const std::string& topic) {
    {
      std::lock_guard<std::mutex> guard(mutex);
      if (stop || clears.size() >= MostClears) return;
      clears.push_back(topic);
    }
    wake.notify_one();
  }
  void Done(Result result) {
    {
      std::lock_guard<std::mutex> guard(mutex);
      if (stop) return;
      if (results.size() >= MostResults) {
        results.pop_front();
        ++dropped;
      }
      results.push_back(std::move(result));
    }
    wake.notify_one();
  }
};

MqttFrontEnd::MqttFrontEnd(const ServiceParts& parts, MqttSettings settings)
    : hub_(parts.hub),
      owners_(parts.owners),
      settings_(std::move(settings)),
      allowUpgrade_(parts.allowUpgrade) {}

MqttFrontEnd::~MqttFrontEnd() { Stop(); }

bool MqttFrontEnd::Start(std::string& error) {
  if (!ApplyHostDefaults(settings_, ThisHostName(), error)) return false;
  root_ = MachineRoot(settings_.prefix, settings_.machine);
  discovery_ = DiscoveryNames{settings_.discoveryPrefix, settings_.machine, root_};
  keptConfigs_ =
      settings_.discovery ? DiscoveryTopics(discovery_, hub_.Units()) : std::set<std::string>{};
  std::string password;
  if (!ReadLoginFiles(settings_, password, error)) return false;
  std::vector<std::string> topics;
  for (int32_t unit : hub_.Units()) {
    for (const char* leaf : CommandTopics) topics.push_back(UnitTopic(root_, unit, leaf));
  }
  // Whether discovery is on or off: what the broker retains of ours and we no longer publish
  // comes in here, and is cleared.
  topics.push_back(DiscoverySubscription(discovery_));
  session_ = std::make_unique<MqttSession>(settings_, password, topics);
  if (!session_->Configure(error)) {
    session_.reset();
    return false;
  }
  latest_ =
      std::make_unique<LatestState>([this](const std::string& topic, const std::string& payload) {
        return session_->Publish(topic, payload, true);
      });
  outbox_ = std::make_shared<Outbox>();
  stopping_ = false;
  publisher_ = std::thread([this] { PublishChanges(); });
  MqttSession::Handlers handlers;
  handlers.message = [this](const std::string& topic, const std::string& payload, bool retained) {
    Take(topic, payload, retained);
  };
  handlers.connected = [this] { Connected(); };
  handlers.lost = [this] { Lost(); };
  handlers.gaveUp = [] {
    Log(LogLevel::Error,
        "mqtt: the broker is not tried again until the next reload (SIGHUP); the other "
        "front-ends go on");
  };
  session_->Start(std::move(handlers));
  return true;
}

std::string MqttFrontEnd::Where() const {
  return "the broker " + settings_.host + ":" + std::to_string(settings_.port) + " below " + root_;
}

void MqttFrontEnd::Stop() {
  stopping_ = true;
  if (session_) session_->Stop();  // the network thread has ended: nothing more is taken
  Lost();
  if (outbox_) {
    {
      std::lock_guard<std::mutex> guard(outbox_->mutex);
      outbox_->stop = true;
    }
    outbox_->wake.notify_all();
  }
  if (publisher_.joinable()) publisher_.join();
  // Completions still to come hold the outbox only weakly: they find it gone and drop.
  outbox_.reset();
  latest_.reset();
  session_.reset();
}

// The network thread, after each connection the broker accepted.
void MqttFrontEnd::Connected() {
  std::weak_ptr<Outbox> outbox = outbox_;
  const uint64_t connection = outbox_->Connect();
  if (!hubToken_) {
    // The broker is told every change whether or not anyone looks: the owners may read at
    // the idle interval for it.
    hubToken_ = hub_.Subscribe(
        hub_.Units(),
        [outbox, connection](const unitwatch::UnitSnapshot& snapshot) {
          if (auto live = outbox.lock()) live->Changed(snapshot, connection);
        },
        Demand::Background);
  }
  // The hub tells changes only, and what it last had may be old: while the broker was away
  // nobody needed the boards. So each unit is read afresh, and published in full.
  for (const auto& entry : owners_) {
    if (!entry.second->Submit(Command{}, [outbox, connection](const CommandDone& done) {
          if (auto live = outbox.lock()) live->Changed(done.snapshot, connection);
        })) {
      if (auto latest = hub_.Latest(entry.first)) outbox_->Changed(*latest, connection);
    }
  }
}

// The network thread when a connection is over; Stop once that thread has ended.
void MqttFrontEnd::Lost() {
  if (hubToken_) {
    hub_.Unsubscribe(*hubToken_);
    hubToken_.reset();
  }
  if (outbox_) outbox_->Lose();
}

void MqttFrontEnd::Answer(int32_t unit, const std::string& payload) {
  if (!session_->Publish(UnitTopic(root_, unit, "result"), payload, false)) {
    Log(LogLevel::Warning, "mqtt: unit %d: result not published (no connection): %s", unit,
        payload.c_str());
  }
}

// The network thread, for each message on a command topic.
void MqttFrontEnd::Take(const std::string& topic, const std::string& payload, bool retained) {
  if (IsDiscoveryTopic(discovery_, topic)) {
    // Only what the broker had retained: a config we publish comes back to us unretained.
    if (retained && !payload.empty() && keptConfigs_.count(topic) == 0) outbox_->Clear(topic);
    return;
  }
  // root/unitN/leaf, N one of ours: the subscriptions let nothing else through.
  int32_t unit = 0;
  std::string leaf;
  for (int32_t served : hub_.Units()) {
    const std::string head = UnitTopic(root_, served, "");
    if (topic.size() > head.size() && topic.compare(0, head.size(), head) == 0) {
      unit = served;
      leaf = topic.substr(head.size());
      break;
    }
  }
  const auto owner = owners_.find(unit);
  if (owner == owners_.end()) return;

  ParsedCommand parsed = ParseCommand(leaf, payload, allowUpgrade_);
  if (parsed.ok && retained) {
    // A retained command would be carried out again at every reconnect.
    parsed.ok = false;
    parsed.error = "a retained command is not carried out: publish commands without retain";
  }
  if (!parsed.ok) {
    Answer(unit,
           RefusedResult(leaf, parsed.id, parsed.error + "; nothing was sent", UtcTimestamp()));
    return;
  }
  const auto refuse = [&] {
    const std::string why = stopping_ ? std::string("the service is stopping")
                                      : "the command queue is full (" +
                                            std::to_string(owner->second->Settings().queueDepth) +
                                            " waiting)";
    Answer(unit, RefusedResult(leaf, parsed.id, why + "; nothing was sent", UtcTimestamp()));
  };
  if (stopping_) {
    refuse();
    return;
  }
  std::weak_ptr<Outbox> outbox = outbox_;
  const json id = parsed.id;
  Command command = parsed.command;
  // For the history: which way the command came, and the topic it came on.
  command.from = CommandFrom{"mqtt", leaf};
  if (!owner->second->Submit(command, [outbox, unit, leaf, id](const CommandDone& done) {
        if (auto live = outbox.lock()) live->Done(Outbox::Result{unit, leaf, id, done});
      })) {
    refuse();
  }
}

// The publishing thread, for each change: the unit's discovery configs, once per connection and
// again when its board reports another firmware.
void MqttFrontEnd::OfferDiscovery(const unitwatch::UnitSnapshot& unit) {
  if (unit.state == unitwatch::UnitState::Unchecked) return;
  const auto offered = firmwareOffered_.find(unit.unit);
  // A board that is away keeps the version it last had.
  const std::string firmware = unit.hasVersion                     ? unit.version
                               : offered != firmwareOffered_.end() ? offered->second
                                                                   : "";
  if (offered != firmwareOffered_.end() && offered->second == firmware) return;
  for (const DiscoveryConfig& config : UnitDiscovery(discovery_, unit.unit, firmware)) {
    latest_->OfferWord(config.topic, config.payload.dump());
  }
  firmwareOffered_[unit.unit] = firmware;
}

// The publishing thread: each change offered, each result published, nothing waited for.
void MqttFrontEnd::PublishChanges() {
  for (;;) {
    std::map<int32_t, unitwatch::UnitSnapshot> changed;
    std::deque<Outbox::Result> results;
    std::vector<std::string> clears;
    std::size_t dropped = 0;
    bool lost = false;
    {
      std::unique_lock<std::mutex> lock(outbox_->mutex);
      outbox_->wake.wait_for(lock, FlushEvery, [this] {
        return outbox_->stop || outbox_->lost || !outbox_->changed.empty() ||
               !outbox_->results.empty() || !outbox_->clears.empty();
      });
      if (outbox_->stop) return;
      std::swap(lost, outbox_->lost);
      changed.swap(outbox_->changed);
      results.swap(outbox_->results);
      clears.swap(outbox_->clears);
      std::swap(dropped, outbox_->dropped);
    }
    // Whatever was offered before the loss goes; what came since is of the new connection.
    if (lost) {
      latest_->Forget();
      firmwareOffered_.clear();
    }
    // An empty retained message removes the config, and the entity with it.
    for (const std::string& topic : clears) latest_->OfferWord(topic, "");
    // A result's unit was handed over before the result: its state is out first.
    for (const auto& entry : changed) {
      if (settings_.discovery) OfferDiscovery(entry.second);
      OfferUnit(*latest_, root_, entry.second);
    }
    for (const Outbox::Result& result : results) {
      const CommandDone& done = result.done;
      const std::string time = UtcTimestamp();
      if (done.stopped) {
        Answer(result.unit, RefusedResult(result.leaf, result.id,
                                          "the service stopped first; nothing was sent", time));
      } else if (!done.outcome.sent) {
        Answer(
            result.unit,
            RefusedResult(result.leaf, result.id,
                          "no board: " + StatusDetail(done.snapshot) + "; nothing was sent", time));
      } else {
        Answer(result.unit, BoardResult(result.leaf, result.id, done.outcome.result, time));
      }
    }
    if (dropped != 0) {
      Log(LogLevel::Warning, "mqtt: %zu results not published: the publishing fell behind",
          dropped);
    }
    latest_->Flush();
  }
}

}  // namespace tolvard
