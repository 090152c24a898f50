// SPDX-License-Identifier: MIT
#include "history_reader.h"

#include <errno.h>
#include <sys/stat.h>

#include "history_decimate.h"
#include "history_store.h"
#include "history_time.h"
#include "number_text.h"
#include "result_text.h"

namespace tolvard {

using nlohmann::json;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int ProgressSteps = 10000;  // virtual machine steps between looks at the clock

int StopWhenLate(void* deadline) {
  return Clock::now() > *static_cast<Clock::time_point*>(deadline) ? 1 : 0;
}

// A row of the table, read in the order of TOLVARD_HISTORY_COLUMNS; id is its first column.
Event EventOf(const Statement& row, int64_t& id) {
  Event e;
  id = row.Int(0);
  e.timeUs = row.Int(1);
  e.unit = static_cast<int32_t>(row.Int(2));
  e.kind = static_cast<EventKind>(row.Int(3));
  e.din = static_cast<uint16_t>(row.Int(4));
  e.dout = static_cast<uint8_t>(row.Int(5));
  e.dinChanged = static_cast<uint16_t>(row.Int(6));
  e.doutChanged = static_cast<uint8_t>(row.Int(7));
  e.counts[0] = static_cast<int32_t>(row.Int(8));
  e.counts[1] = static_cast<int32_t>(row.Int(9));
  e.state = row.Text(10);
  e.openError = static_cast<int>(row.Int(11));
  e.readResult = static_cast<int32_t>(row.Int(12));
  e.command = row.Text(13);
  e.argument = row.Text(14);
  e.from.frontEnd = row.Text(15);
  e.from.client = row.Text(16);
  e.outcome = row.Text(17);
  e.result = static_cast<int32_t>(row.Int(18));
  return e;
}

json Bits(uint32_t mask, int width) {
  json bits = json::array();
  for (int bit = 0; bit < width; ++bit) {
    if ((mask >> bit) & 1U) bits.push_back(bit);
  }
  return bits;
}

// The conditions every query puts on the rows besides the window, with their parameters from
// ?3 on.
std::string Filter(const HistoryQuery& query) {
  std::string where = " AND ((1 << (kind - 1)) & ?3) != 0";
  if (query.units.size() == 1) where += " AND unit = ?4";
  if (query.bitsGiven)
    where += " AND (kind != 1 OR (din_changed & ?5) != 0 OR (dout_changed & ?6) != 0)";
  return where;
}

void BindFilter(Statement& statement, const HistoryQuery& query) {
  statement.Bind(3, static_cast<int64_t>(query.kinds));
  if (query.units.size() == 1) statement.Bind(4, static_cast<int64_t>(query.units[0]));
  if (query.bitsGiven) {
    statement.Bind(5, static_cast<int64_t>(query.dinBits));
    statement.Bind(6, static_cast<int64_t>(query.doutBits));
  }
}

// The file as a URI, for the options only a URI can carry.
std::string FileUri(const std::string& path) {
  std::string uri = "file:";
  for (char c : path) {
    if (c == '%' || c == '?' || c == '#') {
      static const char Hex[] = "0123456789ABCDEF";
      uri += '%';
      uri += Hex[(static_cast<unsigned char>(c) >> 4) & 0xF];
      uri += Hex[static_cast<unsigned char>(c) & 0xF];
    } else {
      uri += c;
    }
  }
  return uri;
}

HistoryAnswer Failed(const std::string& error) {
  HistoryAnswer answer;
  answer.error = error;
  return answer;
}

}  // namespace

json EventJson(const Event& e) {
  json row = {{"time", TimeText(e.timeUs)}, {"timeUs", e.timeUs}, {"unit", e.unit}};
  switch (e.kind) {
    case EventKind::Change:
      row["kind"] = "change";
      row["din"] = e.din;
      row["dinHex"] = HexText(e.din, 4);
      row["dout"] = e.dout;
      row["doutHex"] = HexText(e.dout, 2);
      row["dinRose"] = Bits(e.dinChanged & e.din, 16);
      row["dinFell"] = Bits(e.dinChanged & ~e.din & 0xFFFFU, 16);
      row["doutRose"] = Bits(e.doutChanged & e.dout, 8);
      row["doutFell"] = Bits(e.doutChanged & ~e.dout & 0xFFU, 8);
      break;
    case EventKind::Counters:
      row["kind"] = "counters";
      row["counts"] = {e.counts[0], e.counts[1]};
      break;
    case EventKind::State:
      row["kind"] = "state";
      row["state"] = e.state;
      if (e.openError != 0) row["openError"] = e.openError;
      row["readResult"] = ResultName(e.readResult);
      break;
    case EventKind::Command:
      row["kind"] = "command";
      row["command"] = e.command;
      row["argument"] = e.argument;
      row["from"] = {{"frontEnd", e.from.frontEnd}, {"client", e.from.client}};
      row["outcome"] = e.outcome;
      row["result"] = ResultName(e.result);
      break;
  }
  return row;
}

HistoryReader::HistoryReader(std::string path, std::chrono::milliseconds bound)
    : path_(std::move(path)), bound_(bound) {}

bool HistoryReader::Ready(bool& empty, std::string& error) {
  struct stat st {};
  empty = stat(path_.c_str(), &st) != 0 && errno == ENOENT;
  if (empty) return true;  // nothing recorded yet
  if (!db_.Open(path_, SQLITE_OPEN_READONLY, error)) {
    error = path_ + ": " + error;
    return false;
  }
  if (db_.Integer("SELECT count(*) FROM sqlite_master", -1) < 0) {
    // The log beside a store on a read-only file system cannot be made: what the file holds
    // is read as it stands, for this query alone.
    std::string why;
    if (!db_.Open(FileUri(path_) + "?immutable=1", SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, why) ||
        db_.Integer("SELECT count(*) FROM sqlite_master", -1) < 0) {
      error = path_ + ": " + db_.Error();
      db_.Close();
      return false;
    }
  }
  // The writer makes the file first and its table a moment later.
  empty = db_.Integer("SELECT count(*) FROM sqlite_master WHERE name = 'events'", 0) == 0;
  sqlite3_busy_timeout(db_.Handle(), static_cast<int>(bound_.count()));
  sqlite3_progress_handler(db_.Handle(), ProgressSteps, StopWhenLate, &deadline_);
  return true;
}

HistoryAnswer HistoryReader::Run(const HistoryQuery& query, std::size_t budgetBytes) {
  std::string error;
  bool empty = false;
  if (!Ready(empty, error)) return Failed(error);
  deadline_ = Clock::now() + bound_;
  HistoryAnswer answer;
  if (empty) {
    answer.ok = true;
    answer.result = query.points != 0 ? Decimator(query).Result()
                                      : json{{"from", TimeText(query.fromUs)},
                                             {"to", TimeText(query.toUs)},
                                             {"events", json::array()},
                                             {"next", nullptr}};
  } else {
    answer = query.points != 0 ? Draw(query, budgetBytes) : Page(query, budgetBytes);
  }
  // Each query opens the file anew: a connection kept would keep what it found of the file
  // (read-only on a read-only file system, say) for the writer's connections as well.
  db_.Close();
  return answer;
}

HistoryAnswer HistoryReader::Page(const HistoryQuery& query, std::size_t budgetBytes) {
  int64_t lower = query.fromUs;
  if (query.hasCursor && query.after.timeUs > lower) lower = query.after.timeUs;
  std::string sql = "SELECT " TOLVARD_HISTORY_COLUMNS
                    " FROM events WHERE time_us >= ?1 AND time_us < ?2" +
                    Filter(query);
  if (query.hasCursor) sql += " AND NOT (time_us = ?7 AND id <= ?8)";
  sql += " ORDER BY time_us, id LIMIT ?9";
  Statement select(db_, sql);
  if (!select.Prepared()) return Failed(path_ + ": " + db_.Error());
  select.Bind(1, lower);
  select.Bind(2, query.toUs);
  BindFilter(select, query);
  if (query.hasCursor) {
    select.Bind(7, query.after.timeUs);
    select.Bind(8, query.after.id);
  }
  select.Bind(9, static_cast<int64_t>(query.limit) + 1);
  json rows = json::array();
  std::size_t bytes = 0;
  bool more = false;
  HistoryCursor last;
  int rc = SQLITE_ROW;
  while ((rc = select.Step()) == SQLITE_ROW) {
    if (rows.size() == query.limit) {
      more = true;
      break;
    }
    int64_t id = 0;
    const Event event = EventOf(select, id);
    json row = EventJson(event);
    const std::size_t size = row.dump().size() + 1;
    if (bytes + size > budgetBytes && !rows.empty()) {
      more = true;
      break;
    }
    bytes += size;
    rows.push_back(std::move(row));
    last = HistoryCursor{event.timeUs, id};
  }
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
    return Failed(rc == SQLITE_INTERRUPT
                      ? "the query took longer than " + std::to_string(bound_.count() / 1000) +
                            " s: ask for a shorter window"
                      : path_ + ": " + db_.Error());
  }
  HistoryAnswer answer;
  answer.ok = true;
  answer.result = {{"from", TimeText(query.fromUs)},
                   {"to", TimeText(query.toUs)},
                   {"events", rows},
                   {"next", more ? json(CursorText(last)) : json(nullptr)}};
  return answer;
}

HistoryAnswer HistoryReader::Draw(const HistoryQuery& query, std::size_t budgetBytes) {
  Decimator decimator(query);
  const std::string late = "the query took longer than " + std::to_string(bound_.count() / 1000) +
                           " s: ask for a shorter window";
  // Where each unit's lanes stand as the window opens: its last row of each kind before.
  Statement before(db_, "SELECT " TOLVARD_HISTORY_COLUMNS
                        " FROM events WHERE unit = ?1 AND kind = ?2 AND time_us < ?3"
                        " ORDER BY time_us DESC, id DESC LIMIT 1");
  if (!before.Prepared()) return Failed(path_ + ": " + db_.Error());
  for (int32_t unit : query.units) {
    for (EventKind kind : {EventKind::Change, EventKind::Counters, EventKind::State}) {
      before.Reset();
      before.Bind(1, static_cast<int64_t>(unit));
      before.Bind(2, static_cast<int64_t>(kind));
      before.Bind(3, query.fromUs);
      const int rc = before.Step();
      if (rc == SQLITE_ROW) {
        int64_t id = 0;
        decimator.Before(EventOf(before, id));
      } else if (rc != SQLITE_DONE) {
        return Failed(rc == SQLITE_INTERRUPT ? late : path_ + ": " + db_.Error());
      }
    }
  }
  // The rows go in in the order they are seen, so the window is a range of ids: read in the
  // table's own order, each row is found once, without a look-up through the index of times.
  // (A wall clock set back puts a row out of that order: it still lands in its own bucket.)
  Statement first(db_, "SELECT id FROM events WHERE time_us >= ?1 ORDER BY time_us, id LIMIT 1");
  Statement last(db_,
                 "SELECT id FROM events WHERE time_us < ?1 ORDER BY time_us DESC, id DESC LIMIT 1");
  first.Bind(1, query.fromUs);
  last.Bind(1, query.toUs);
  const int firstRc = first.Step();
  const int lastRc = last.Step();
  if ((firstRc != SQLITE_ROW && firstRc != SQLITE_DONE) ||
      (lastRc != SQLITE_ROW && lastRc != SQLITE_DONE)) {
    return Failed(firstRc == SQLITE_INTERRUPT || lastRc == SQLITE_INTERRUPT
                      ? late
                      : path_ + ": " + db_.Error());
  }
  const int64_t lowId = firstRc == SQLITE_ROW ? first.Int(0) : 1;
  const int64_t highId = firstRc == SQLITE_ROW && lastRc == SQLITE_ROW ? last.Int(0) : 0;
  HistoryQuery all = query;
  all.bitsGiven = false;  // every change row moves some lane's value
  // "+time_us": tested on each row, not looked up in the index.
  Statement select(db_,
                   "SELECT time_us, unit, kind, din, dout, count0, count1, state, outcome"
                   " FROM events WHERE id >= ?7 AND id <= ?8 AND +time_us >= ?1 AND"
                   " +time_us < ?2" +
                       Filter(all) + " ORDER BY id");
  if (!select.Prepared()) return Failed(path_ + ": " + db_.Error());
  select.Bind(1, query.fromUs);
  select.Bind(2, query.toUs);
  BindFilter(select, all);
  select.Bind(7, std::min(lowId, highId + 1));
  select.Bind(8, highId);
  int rc = SQLITE_ROW;
  Event e;
  while ((rc = select.Step()) == SQLITE_ROW) {
    e.timeUs = select.Int(0);
    e.unit = static_cast<int32_t>(select.Int(1));
    e.kind = static_cast<EventKind>(select.Int(2));
    e.din = static_cast<uint16_t>(select.Int(3));
    e.dout = static_cast<uint8_t>(select.Int(4));
    e.counts[0] = static_cast<int32_t>(select.Int(5));
    e.counts[1] = static_cast<int32_t>(select.Int(6));
    if (e.kind == EventKind::State) e.state = select.Text(7);
    if (e.kind == EventKind::Command) e.outcome = select.Text(8);
    decimator.Add(e);
  }
  if (rc != SQLITE_DONE) return Failed(rc == SQLITE_INTERRUPT ? late : path_ + ": " + db_.Error());
  HistoryAnswer answer;
  answer.result = decimator.Result();
  if (answer.result.dump().size() > budgetBytes) {
    return Failed("the drawing would take more than " + std::to_string(budgetBytes) +
                  " bytes: ask for fewer points, bits or kinds");
  }
  answer.ok = true;
  return answer;
}

}  // namespace tolvard
