// SPDX-License-Identifier: MIT
#include "history.h"

namespace tolvard {

namespace {

constexpr std::size_t MostWaiting = 16;  // queries waiting for the query thread at most

}  // namespace

History::History(const HistorySettings& settings, SnapshotHub& hub,
                 const std::map<int32_t, UnitOwner*>& owners)
    : recorder_(settings, hub, owners), reader_(recorder_.Path()) {}

History::~History() { Stop(); }

void History::Start() {
  recorder_.Start();
  if (thread_.joinable()) return;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    stopping_ = false;
  }
  thread_ = std::thread([this] { Answer(); });
}

void History::Stop() {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  std::deque<Waiting> left;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    left.swap(waiting_);
  }
  for (Waiting& waiting : left) {
    HistoryAnswer answer;
    answer.error = "the service stopped before the query was answered";
    waiting.done(answer);
  }
  recorder_.Stop();
}

bool History::Submit(const HistoryQuery& query, std::size_t budgetBytes, Done done) {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (stopping_ || waiting_.size() >= MostWaiting) return false;
    waiting_.push_back(Waiting{query, budgetBytes, std::move(done)});
  }
  wake_.notify_all();
  return true;
}

nlohmann::json History::StatusJson() const {
  const RecorderStatus status = recorder_.Status();
  nlohmann::json store = {{"path", status.path},       {"writing", status.writing},
                          {"written", status.written}, {"dropped", status.dropped},
                          {"lost", status.lost},       {"failures", status.failures},
                          {"bytes", status.bytes}};
  if (!status.problem.empty()) store["problem"] = status.problem;
  return store;
}

void History::Answer() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    // Bounded, as every wait: a look that finds nothing to do waits again.
    wake_.wait_for(lock, std::chrono::seconds(1), [&] { return stopping_ || !waiting_.empty(); });
    if (stopping_) return;
    if (waiting_.empty()) continue;
    Waiting next = std::move(waiting_.front());
    waiting_.pop_front();
    lock.unlock();
    HistoryAnswer answer = reader_.Run(next.query, next.budget);
    if (answer.ok) answer.result["store"] = StatusJson();
    next.done(answer);
    lock.lock();
  }
}

}  // namespace tolvard
