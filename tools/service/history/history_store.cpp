// SPDX-License-Identifier: MIT
#include "history_store.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

namespace tolvard {

namespace {

constexpr int64_t RemoveChunk = 20000;  // rows removed in one statement at most
constexpr int64_t BusyMs = 5000;        // for a lock a reader holds a moment

// Makes each missing folder on the way to path, for the service's own user only.
bool MakeFolders(const std::string& path, std::string& error) {
  namespace fs = std::filesystem;
  const fs::path folder = fs::path(path).parent_path();
  std::vector<fs::path> missing;
  std::error_code code;
  for (fs::path at = folder; !at.empty() && !fs::exists(at, code); at = at.parent_path()) {
    missing.push_back(at);
    if (at == at.parent_path()) break;
  }
  for (auto made = missing.rbegin(); made != missing.rend(); ++made) {
    if (!fs::create_directory(*made, code) && code) {
      error = made->string() + ": " + code.message();
      return false;
    }
    fs::permissions(*made, fs::perms::owner_all, fs::perm_options::replace, code);
  }
  return true;
}

}  // namespace

bool HistoryStore::Open(const std::string& path, int64_t maxBytes, std::string& error) {
  Close();
  path_ = path;
  if (!MakeFolders(path, error)) return false;
  if (!db_.Open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, error)) {
    error = path + ": " + error;
    return false;
  }
  sqlite3_busy_timeout(db_.Handle(), static_cast<int>(BusyMs));
  const int64_t layout = db_.Integer("PRAGMA user_version", -1);
  const int64_t tables = db_.Integer("SELECT count(*) FROM sqlite_master WHERE type = 'table'", -1);
  if (layout < 0 || tables < 0) {
    error = path + ": " + db_.Error();
    Close();
    return false;
  }
  if (tables > 0 && layout != HistoryLayout) {
    error = path + ": not a history of this service's layout (" + std::to_string(layout) +
            "); left as it is";
    Close();
    return false;
  }
  // The page size and the free-page handling hold only when set before the first table.
  const int64_t pageSize = 4096;
  const int64_t walPages = std::clamp<int64_t>(maxBytes / pageSize / 8, 16, 1000);
  const std::string setup =
      (tables == 0 ? "PRAGMA page_size = 4096; PRAGMA auto_vacuum = INCREMENTAL;" : "") +
      std::string("PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL;") +
      "PRAGMA wal_autocheckpoint = " + std::to_string(walPages) + ";" +
      "PRAGMA journal_size_limit = " + std::to_string(walPages * pageSize) + ";";
  // The table, its index and the layout's number in one transaction: a file that could not
  // take all of them (a full disk) holds none, and is made again at the next try.
  const std::string schema =
      "BEGIN IMMEDIATE;"
      "CREATE TABLE IF NOT EXISTS events ("
      "id INTEGER PRIMARY KEY, time_us INTEGER NOT NULL, unit INTEGER NOT NULL,"
      " kind INTEGER NOT NULL, din INTEGER, dout INTEGER, din_changed INTEGER,"
      " dout_changed INTEGER, count0 INTEGER, count1 INTEGER, state TEXT, open_error INTEGER,"
      " read_result INTEGER, command TEXT, argument TEXT, from_front_end TEXT, from_client TEXT,"
      " outcome TEXT, result INTEGER);"
      "CREATE INDEX IF NOT EXISTS events_time ON events (time_us);"
      "PRAGMA user_version = " +
      std::to_string(HistoryLayout) + "; COMMIT;";
  std::string ignored;
  if (!db_.Exec(setup, error) || (tables == 0 && !db_.Exec(schema, error))) {
    db_.Exec("ROLLBACK", ignored);
    error = path + ": " + error;
    Close();
    return false;
  }
  return true;
}

void HistoryStore::Close() { db_.Close(); }

bool HistoryStore::Append(const std::vector<Event>& events, std::string& error) {
  if (!db_.Exec("BEGIN IMMEDIATE", error)) return false;
  Statement insert(
      db_,
      "INSERT INTO events (time_us, unit, kind, din, dout, din_changed, dout_changed,"
      " count0, count1, state, open_error, read_result, command, argument,"
      " from_front_end, from_client, outcome, result) VALUES"
      " (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18)");
  bool good = insert.Prepared();
  for (std::size_t i = 0; good && i < events.size(); ++i) {
    const Event& e = events[i];
    insert.Reset();
    for (int column = 4; column <= 18; ++column) insert.BindNull(column);
    insert.Bind(1, e.timeUs);
    insert.Bind(2, static_cast<int64_t>(e.unit));
    insert.Bind(3, static_cast<int64_t>(e.kind));
    switch (e.kind) {
      case EventKind::Change:
        insert.Bind(4, static_cast<int64_t>(e.din));
        insert.Bind(5, static_cast<int64_t>(e.dout));
        insert.Bind(6, static_cast<int64_t>(e.dinChanged));
        insert.Bind(7, static_cast<int64_t>(e.doutChanged));
        break;
      case EventKind::Counters:
        insert.Bind(8, static_cast<int64_t>(e.counts[0]));
        insert.Bind(9, static_cast<int64_t>(e.counts[1]));
        break;
      case EventKind::State:
        insert.Bind(10, e.state);
        insert.Bind(11, static_cast<int64_t>(e.openError));
        insert.Bind(12, static_cast<int64_t>(e.readResult));
        break;
      case EventKind::Command:
        insert.Bind(13, e.command);
        insert.Bind(14, e.argument);
        insert.Bind(15, e.from.frontEnd);
        insert.Bind(16, e.from.client);
        insert.Bind(17, e.outcome);
        insert.Bind(18, static_cast<int64_t>(e.result));
        break;
    }
    good = insert.Step() == SQLITE_DONE;
  }
  std::string ignored;
  if (!good) {
    error = db_.Error();
    db_.Exec("ROLLBACK", ignored);
    return false;
  }
  if (!db_.Exec("COMMIT", error)) {
    db_.Exec("ROLLBACK", ignored);
    return false;
  }
  return true;
}

int64_t HistoryStore::RemoveOlder(int64_t beforeUs, std::string& error) {
  Statement remove(db_,
                   "DELETE FROM events WHERE id IN (SELECT id FROM events WHERE time_us < ?1"
                   " ORDER BY time_us LIMIT ?2)");
  remove.Bind(1, beforeUs);
  remove.Bind(2, RemoveChunk);
  if (!remove.Prepared() || remove.Step() != SQLITE_DONE) {
    error = db_.Error();
    return -1;
  }
  return sqlite3_changes(db_.Handle());
}

int64_t HistoryStore::UsedBytes() {
  const int64_t pages = db_.Integer("PRAGMA page_count", 0);
  const int64_t free = db_.Integer("PRAGMA freelist_count", 0);
  return (pages - free) * db_.Integer("PRAGMA page_size", 4096);
}

int64_t HistoryStore::Rows() { return db_.Integer("SELECT count(*) FROM events", 0); }

bool HistoryStore::KeepWithin(int64_t maxBytes, std::string& error) {
  // Down to nine tenths, so that the bound is not met again at the very next batch.
  const int64_t target = maxBytes / 10 * 9;
  bool removed = false;
  for (int round = 0; round < 64; ++round) {
    const int64_t used = UsedBytes();
    if (used <= (removed ? target : maxBytes)) break;
    const int64_t rows = Rows();
    if (rows == 0) break;
    const int64_t drop =
        std::clamp<int64_t>(rows * (used - target) / std::max<int64_t>(used, 1) + 1, 1, rows);
    Statement remove(db_,
                     "DELETE FROM events WHERE id IN (SELECT id FROM events ORDER BY time_us, id"
                     " LIMIT ?1)");
    remove.Bind(1, std::min(drop, rows - 1));
    if (!remove.Prepared() || remove.Step() != SQLITE_DONE) {
      error = db_.Error();
      return false;
    }
    if (sqlite3_changes(db_.Handle()) == 0) break;
    removed = true;
    // The pages the rows held go back to the file system.
    if (!db_.Exec("PRAGMA incremental_vacuum", error)) return false;
  }
  return true;
}

}  // namespace tolvard
