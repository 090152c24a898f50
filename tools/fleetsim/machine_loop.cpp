// SPDX-License-Identifier: MIT
#include "machine_loop.h"

#include <mosquitto.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>

namespace fleetsim {

namespace {

constexpr auto LongestWait = std::chrono::milliseconds(100);
constexpr auto SweepEvery = std::chrono::milliseconds(100);
constexpr auto EndWait = std::chrono::seconds(3);  // for the machines' offline to go out
constexpr std::size_t MostPosted = 10000;
constexpr int EventsAtOnce = 256;

}  // namespace

MachineLoop::MachineLoop(std::vector<std::unique_ptr<SimMachine>> machines,
                         const FleetOptions& options, unsigned seed, Say say)
    : machines_(std::move(machines)),
      options_(options),
      say_(std::move(say)),
      rng_(seed),
      gap_(options.rate > 0 ? options.rate : 1.0),
      watched_(machines_.size(), -1),
      writing_(machines_.size(), false) {}

MachineLoop::~MachineLoop() {
  Stop();
  if (epoll_ >= 0) close(epoll_);
  if (wake_ >= 0) close(wake_);
}

bool MachineLoop::Start(std::string& error) {
  epoll_ = epoll_create1(EPOLL_CLOEXEC);
  wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = 0;  // the wake-up; machine i is i + 1
  if (epoll_ < 0 || wake_ < 0 || epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &event) != 0) {
    error = std::string("cannot set up the network loop: ") + std::strerror(errno);
    return false;
  }
  const Clock::time_point now = Clock::now();
  if (options_.rate > 0) {
    for (std::size_t i = 0; i < machines_.size(); ++i) changes_.push_back({NextChange(now), i});
    std::make_heap(changes_.begin(), changes_.end(), std::greater<Due>());
  }
  thread_ = std::thread([this] { Run(); });
  return true;
}

void MachineLoop::Stop() {
  if (!thread_.joinable()) return;
  stopping_ = true;
  const uint64_t one = 1;
  (void)!write(wake_, &one, sizeof one);
  thread_.join();
}

void MachineLoop::Post(const ControlCommand& command) {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (posted_.size() >= MostPosted) {
      say_("busy: command not taken");
      return;
    }
    posted_.push_back(command);
  }
  const uint64_t one = 1;
  (void)!write(wake_, &one, sizeof one);
}

MachineLoop::Clock::time_point MachineLoop::NextChange(Clock::time_point from) {
  return from +
         std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(gap_(rng_)));
}

void MachineLoop::Watch(std::size_t index) {
  SimMachine& machine = *machines_[index];
  const int fd = machine.Socket();
  const bool write = fd >= 0 && mosquitto_want_write(machine.Client());
  if (fd != watched_[index]) {
    // A socket the client closed left the set by itself: only the new one is added.
    watched_[index] = -1;
    if (fd < 0) return;
    epoll_event event{};
    event.events = write ? EPOLLIN | EPOLLOUT : EPOLLIN;
    event.data.u64 = index + 1;
    if (epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) == 0) {
      watched_[index] = fd;
      writing_[index] = write;
    }
    return;
  }
  if (fd >= 0 && write != writing_[index]) {
    epoll_event event{};
    event.events = write ? EPOLLIN | EPOLLOUT : EPOLLIN;
    event.data.u64 = index + 1;
    if (epoll_ctl(epoll_, EPOLL_CTL_MOD, fd, &event) == 0) writing_[index] = write;
  }
}

void MachineLoop::Serve(std::size_t index, uint32_t events) {
  SimMachine& machine = *machines_[index];
  int rc = MOSQ_ERR_SUCCESS;
  if ((events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0)
    rc = mosquitto_loop_read(machine.Client(), 1);
  if (rc == MOSQ_ERR_SUCCESS && (events & EPOLLOUT) != 0) {
    rc = mosquitto_loop_write(machine.Client(), 1);
  }
  if (rc != MOSQ_ERR_SUCCESS) {
    const bool dropped = machine.Dropped();
    machine.Lost();
    if (dropped) say_("dropped " + machine.Id());
  }
  Watch(index);
}

void MachineLoop::TakeCommands() {
  uint64_t count = 0;
  (void)!read(wake_, &count, sizeof count);
  std::deque<ControlCommand> commands;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    commands.swap(posted_);
  }
  for (const ControlCommand& command : commands) {
    SimMachine& machine = *machines_[command.machine];
    switch (command.kind) {
      case ControlCommand::Kind::Drop:
        if (machine.Connected()) {
          machine.Drop();
        } else {
          say_("not connected: " + machine.Id());
        }
        break;
      case ControlCommand::Kind::Revive:
        machine.Revive();
        break;
      case ControlCommand::Kind::Inputs:
        if (!machine.SetInputs(command.unit, command.value)) {
          say_("not connected: " + machine.Id());
        }
        break;
    }
    Watch(command.machine);
  }
}

// The keep-alives, the connections due, and those the broker never answered.
void MachineLoop::Sweep(Clock::time_point now) {
  const double seconds = std::chrono::duration<double>(now - lastSweep_).count();
  lastSweep_ = now;
  const double perThread = static_cast<double>(options_.connectRate) / options_.threads;
  connectBudget_ = std::min(connectBudget_ + seconds * perThread, std::max(perThread / 10, 1.0));
  for (std::size_t i = 0; i < machines_.size(); ++i) {
    SimMachine& machine = *machines_[i];
    if (machine.ConnectOverdue(now)) machine.Drop();
    if (machine.WantsConnection() && connectBudget_ >= 1) {
      connectBudget_ -= 1;
      if (!machine.Connect(now)) machine.Lost();
    }
    if (machine.Connected()) mosquitto_loop_misc(machine.Client());
    Watch(i);
  }
}

void MachineLoop::ChangeDue(Clock::time_point now) {
  while (!changes_.empty() && changes_.front().at <= now) {
    std::pop_heap(changes_.begin(), changes_.end(), std::greater<Due>());
    Due& due = changes_.back();
    machines_[due.machine]->ChangeInput(rng_);
    Watch(due.machine);
    due.at = NextChange(due.at < now - std::chrono::seconds(1) ? now : due.at);
    std::push_heap(changes_.begin(), changes_.end(), std::greater<Due>());
  }
}

void MachineLoop::Run() {
  epoll_event events[EventsAtOnce];
  lastSweep_ = Clock::now();
  while (!stopping_) {
    Clock::time_point now = Clock::now();
    Clock::time_point until = std::min(lastSweep_ + SweepEvery, now + LongestWait);
    if (!changes_.empty()) until = std::min(until, changes_.front().at);
    // Rounded up: a wait of 0 for a change due within the millisecond would spin.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(until - now);
    const int ready =
        epoll_wait(epoll_, events, EventsAtOnce, static_cast<int>(std::max<long>(0, wait.count())));
    for (int i = 0; i < ready; ++i) {
      if (events[i].data.u64 == 0) {
        TakeCommands();
      } else {
        Serve(events[i].data.u64 - 1, events[i].events);
      }
    }
    now = Clock::now();
    ChangeDue(now);
    if (now - lastSweep_ >= SweepEvery) Sweep(now);
  }
  Finish();
}

void MachineLoop::Finish() {
  for (std::size_t i = 0; i < machines_.size(); ++i) {
    machines_[i]->End();
    Watch(i);
  }
  const Clock::time_point deadline = Clock::now() + EndWait;
  epoll_event events[EventsAtOnce];
  for (;;) {
    const bool open =
        std::any_of(machines_.begin(), machines_.end(),
                    [](const std::unique_ptr<SimMachine>& m) { return m->Socket() >= 0; });
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (!open || left <= 0) return;
    const int ready =
        epoll_wait(epoll_, events, EventsAtOnce, static_cast<int>(std::min<long>(left, 100)));
    for (int i = 0; i < ready; ++i) {
      if (events[i].data.u64 != 0) Serve(events[i].data.u64 - 1, events[i].events);
    }
  }
}

}  // namespace fleetsim
