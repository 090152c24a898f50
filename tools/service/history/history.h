// SPDX-License-Identifier: MIT
// The service's history, as the rest of it sees it: the recorder writing what the units show
// and what was done to them, and the queries answered from the store on a thread of their own,
// so a long one holds up neither a front-end's other clients nor the writer.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "history_query.h"
#include "history_reader.h"
#include "history_recorder.h"
#include "history_settings.h"

namespace tolvard {

class History {
 public:
  // Called on the history's query thread: hand the answer on and return.
  using Done = std::function<void(const HistoryAnswer&)>;

  History(const HistorySettings& settings, SnapshotHub& hub,
          const std::map<int32_t, UnitOwner*>& owners);
  ~History();  // Stop()
  History(const History&) = delete;
  History& operator=(const History&) = delete;

  void Start();
  // Answers the queries still waiting with an error, and stops recording.
  void Stop();
  // Queues the query; false, with done never called, when too many wait already.
  bool Submit(const HistoryQuery& query, std::size_t budgetBytes, Done done);
  // The store's state for answers and the status: path, writing, counts, size.
  nlohmann::json StatusJson() const;

 private:
  struct Waiting {
    HistoryQuery query;
    std::size_t budget;
    Done done;
  };
  void Answer();

  HistoryRecorder recorder_;
  HistoryReader reader_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Waiting> waiting_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace tolvard
