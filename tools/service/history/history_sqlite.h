// SPDX-License-Identifier: MIT
// The little of SQLite the history needs, held so nothing is left open: a connection and its
// prepared statements.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>

namespace tolvard {

class Database {
 public:
  Database() = default;
  ~Database() { Close(); }
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // flags: SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, or SQLITE_OPEN_READONLY.
  bool Open(const std::string& path, int flags, std::string& error);
  void Close();
  bool IsOpen() const { return db_ != nullptr; }
  sqlite3* Handle() const { return db_; }
  // Runs statements that return no rows; false with error.
  bool Exec(const std::string& sql, std::string& error);
  // The one integer a statement such as "PRAGMA page_count" returns; fallback on failure.
  int64_t Integer(const std::string& sql, int64_t fallback);
  std::string Error() const;

 private:
  sqlite3* db_ = nullptr;
};

class Statement {
 public:
  Statement(const Database& db, const std::string& sql);
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool Prepared() const { return stmt_ != nullptr; }
  void Bind(int index, int64_t value);  // indexes from 1
  void Bind(int index, const std::string& value);
  void BindNull(int index);
  // SQLITE_ROW, SQLITE_DONE or an error code.
  int Step();
  void Reset();  // keeps the bindings
  bool IsNull(int column) const;
  int64_t Int(int column) const;  // columns from 0
  std::string Text(int column) const;

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

}  // namespace tolvard
