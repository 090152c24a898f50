// SPDX-License-Identifier: MIT
// The history's file, as its writer sees it: one SQLite database in write-ahead-log mode, a
// table of events in the order they were seen, each batch one transaction, so a crash or a
// power cut loses at most the batch being written and never leaves the file broken. Its
// bounds (age and size) are kept by removing the oldest rows first.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "history_events.h"
#include "history_sqlite.h"

namespace tolvard {

// The layout written; a file of another is not touched.
constexpr int64_t HistoryLayout = 1;

// The columns of the table of events, for its readers.
#define TOLVARD_HISTORY_COLUMNS                                                            \
  "id, time_us, unit, kind, din, dout, din_changed, dout_changed, count0, count1, state, " \
  "open_error, read_result, command, argument, from_front_end, from_client, outcome, result"

class HistoryStore {
 public:
  // Opens the file at path, making it (and its folder) when missing. False with error.
  bool Open(const std::string& path, int64_t maxBytes, std::string& error);
  void Close();
  bool IsOpen() const { return db_.IsOpen(); }
  // All of events in one transaction; nothing of them when it fails.
  bool Append(const std::vector<Event>& events, std::string& error);
  // Removes rows older than beforeUs, at most a chunk a call; how many, or -1 on failure.
  int64_t RemoveOlder(int64_t beforeUs, std::string& error);
  // Removes the oldest rows until the file's used pages come below the bound, and gives the
  // free pages back. False with error on failure.
  bool KeepWithin(int64_t maxBytes, std::string& error);
  int64_t UsedBytes();
  int64_t Rows();

 private:
  Database db_;
  std::string path_;
};

}  // namespace tolvard
