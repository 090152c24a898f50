// SPDX-License-Identifier: MIT
#include "history_sqlite.h"

namespace tolvard {

bool Database::Open(const std::string& path, int flags, std::string& error) {
  Close();
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    error = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close(db);
    return false;
  }
  sqlite3_extended_result_codes(db, 1);
  db_ = db;
  return true;
}

void Database::Close() {
  if (db_ == nullptr) return;
  // Every statement is finalized by then: each lives inside a call of its user.
  sqlite3_close(db_);
  db_ = nullptr;
}

bool Database::Exec(const std::string& sql, std::string& error) {
  char* message = nullptr;
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) == SQLITE_OK) return true;
  error = message != nullptr ? message : Error();
  sqlite3_free(message);
  return false;
}

int64_t Database::Integer(const std::string& sql, int64_t fallback) {
  Statement statement(*this, sql);
  if (!statement.Prepared() || statement.Step() != SQLITE_ROW || statement.IsNull(0)) {
    return fallback;
  }
  return statement.Int(0);
}

std::string Database::Error() const { return db_ != nullptr ? sqlite3_errmsg(db_) : "not open"; }

Statement::Statement(const Database& db, const std::string& sql) {
  if (db.Handle() == nullptr ||
      sqlite3_prepare_v2(db.Handle(), sql.c_str(), static_cast<int>(sql.size()), &stmt_, nullptr) !=
          SQLITE_OK) {
    stmt_ = nullptr;
  }
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

void Statement::Bind(int index, int64_t value) { sqlite3_bind_int64(stmt_, index, value); }

void Statement::Bind(int index, const std::string& value) {
  sqlite3_bind_text(stmt_, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
}

void Statement::BindNull(int index) { sqlite3_bind_null(stmt_, index); }

int Statement::Step() { return stmt_ == nullptr ? SQLITE_MISUSE : sqlite3_step(stmt_); }

void Statement::Reset() { sqlite3_reset(stmt_); }

bool Statement::IsNull(int column) const {
  return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

int64_t Statement::Int(int column) const { return sqlite3_column_int64(stmt_, column); }

std::string Statement::Text(int column) const {
  const unsigned char* text = sqlite3_column_text(stmt_, column);
  const int size = sqlite3_column_bytes(stmt_, column);
  return text == nullptr
             ? std::string()
             : std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size));
}

}  // namespace tolvard
