// SPDX-License-Identifier: MIT
// Answers history queries from the store, each on a connection of its own that only reads,
// so the writer goes on meanwhile. Each query is bounded in time, and its answer in size.
#pragma once

#include <chrono>
#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>

#include "history_events.h"
#include "history_query.h"
#include "history_sqlite.h"

namespace tolvard {

struct HistoryAnswer {
  bool ok = false;
  nlohmann::json result;  // when ok
  std::string error;      // else, in words
};

// One row as a query lists it.
nlohmann::json EventJson(const Event& event);

class HistoryReader {
 public:
  explicit HistoryReader(std::string path,
                         std::chrono::milliseconds bound = std::chrono::seconds(10));
  // budgetBytes: the answer's JSON at most; a page stops short of it, a drawing over it fails.
  HistoryAnswer Run(const HistoryQuery& query, std::size_t budgetBytes);

 private:
  // Opens the file; empty when nothing is recorded yet.
  bool Ready(bool& empty, std::string& error);
  HistoryAnswer Page(const HistoryQuery& query, std::size_t budgetBytes);
  HistoryAnswer Draw(const HistoryQuery& query, std::size_t budgetBytes);

  const std::string path_;
  const std::chrono::milliseconds bound_;
  Database db_;
  std::chrono::steady_clock::time_point deadline_{};
};

}  // namespace tolvard
