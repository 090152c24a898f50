// SPDX-License-Identifier: MIT
#include "board_loop.h"

#include <chrono>
#include <cstdio>

#include "bridge_payloads.h"
#include "time_text.h"
#include "unit_topics.h"

using unitwatch::UnitState;

// Runs one thread that reads the boards at an interval and, between readings, carries out queued
// commands. Take checks a message on its caller's thread and either answers a refusal there or
// puts the command in waiting_; Run pops it, and Carry hands it to the board and answers. mutex_
// guards waiting_ and stopping_, and wake_ announces changes to them. watches_ and announced_
// follow the order of options_.units, so one index serves all three; from Start until Stop has
// joined the thread, only that thread uses them.
BoardLoop::BoardLoop(const BridgeOptions& options, LatestState& latest,
                     ResultPublisher publishResult)
    : options_(options), latest_(latest), publishResult_(std::move(publishResult)) {
  for (int32_t unit : options_.units) {
    watches_.push_back(std::make_unique<unitwatch::UnitWatch>(unit));
    announced_.push_back(UnitState::Unchecked);
  }
}

BoardLoop::~BoardLoop() { Stop(); }

void BoardLoop::Start() {
  thread_ = std::thread([this] { Run(); });
}

void BoardLoop::Stop() {
  {
    // Set under the lock so that Run cannot test the flag, miss the notify and go to sleep. The
    // block ends before the join because Run needs this mutex to leave its wait.
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  // Comes after the join, when Run can no longer be using a watch.
  for (auto& watch : watches_) watch->Close();
}

void BoardLoop::Answer(int32_t unit, const std::string& payload) {
  const std::string topic = UnitTopic(options_.prefix, unit, "result");
  if (!publishResult_(topic, payload)) {
    std::fprintf(stderr, "tolvar-mqtt: unit %d: result not published (no connection): %s\n", unit,
                 payload.c_str());
  }
}

void BoardLoop::Take(const std::string& topic, const std::string& payload, bool retained) {
  // prefix/unitN/leaf, N one of ours: the subscriptions let nothing else through.
  std::size_t index = 0;
  std::string head;
  for (; index < options_.units.size(); ++index) {
    head = UnitTopic(options_.prefix, options_.units[index], "");
    if (topic.size() > head.size() && topic.compare(0, head.size(), head) == 0) break;
  }
  if (index == options_.units.size()) return;
  const int32_t unit = options_.units[index];
  const std::string leaf = topic.substr(head.size());

  ParsedCommand parsed = ParseCommand(leaf, payload, options_.allowUpgrade);
  // A payload that already failed to parse keeps its own, more specific error.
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
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A command leaves the queue before it is carried out, so this counts those not yet begun:
    // with 15 waiting one more fits, with 16 it is refused.
    if (!stopping_ && waiting_.size() < MaxWaiting) {
      waiting_.push_back(Waiting{index, leaf, parsed.command, parsed.id});
      wake_.notify_all();
      return;
    }
  }
  Answer(unit,
         RefusedResult(leaf, parsed.id,
                       std::to_string(MaxWaiting) + " commands wait already; nothing was sent",
                       UtcTimestamp()));
}

void BoardLoop::Carry(const Waiting& waiting) {
  unitwatch::UnitWatch& watch = *watches_[waiting.unit];
  const BoardCommand& command = waiting.command;
  unitwatch::CommandOutcome outcome;
  switch (command.kind) {
    case CommandKind::SetDout:
      outcome = watch.SetDout(command.value);
      break;
    case CommandKind::SetDoutDefault:
      outcome = watch.SetDoutDefault(command.value);
      break;
    case CommandKind::Counter:
      outcome = watch.SetCounter(command.counter, command.action);
      break;
    case CommandKind::Upgrade:
      outcome = watch.UpdateFw();
      break;
  }
  // Taken after the command, so a refusal's reason and the state offered below come from the same
  // snapshot.
  const unitwatch::UnitSnapshot after = watch.Last();
  if (outcome.sent) {
    Answer(watch.Unit(), BoardResult(waiting.leaf, waiting.id, outcome.result, UtcTimestamp()));
  } else {
    Answer(watch.Unit(), RefusedResult(waiting.leaf, waiting.id,
                                       "no board: " + StatusDetail(after) + "; nothing was sent",
                                       UtcTimestamp()));
  }
  OfferUnit(latest_, options_.prefix, after);
}

// Holds the lock except around board work, so Take can queue while a board is busy. With an
// interval of 50 ms, a reading that takes 20 ms is followed by a wait of about 30 ms; after one
// that takes 70 ms the next is due at once.
void BoardLoop::Run() {
  using Clock = std::chrono::steady_clock;
  const auto interval = std::chrono::milliseconds(options_.intervalMs);
  auto nextReading = Clock::now();
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    wake_.wait_until(lock, nextReading, [&] { return stopping_ || !waiting_.empty(); });
    if (stopping_) break;
    if (!waiting_.empty()) {
      // Copied because the entry is popped before Carry uses it unlocked. Commands go oldest
      // first, and all that wait are taken before a reading that is due.
      const Waiting next = waiting_.front();
      waiting_.pop_front();
      lock.unlock();
      Carry(next);
      lock.lock();
      continue;
    }
    if (Clock::now() < nextReading) continue;
    // The next reading is due one interval after this one began, however long it takes.
    nextReading = Clock::now() + interval;
    lock.unlock();
    for (std::size_t i = 0; i < watches_.size(); ++i) {
      const unitwatch::UnitSnapshot unit = watches_[i]->Read();
      if (unit.state != announced_[i] && unit.state != UnitState::Unchecked) {
        std::fprintf(stderr, "tolvar-mqtt: unit %d: %s\n", unit.unit, StatusDetail(unit).c_str());
        announced_[i] = unit.state;
      }
      OfferUnit(latest_, options_.prefix, unit);
    }
    latest_.Flush();
    lock.lock();
  }
}
