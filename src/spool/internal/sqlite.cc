#include "spool/internal/sqlite.h"

#include <fmt/format.h>

#include <optional>
#include <system_error>
#include <utility>

namespace corvane::spool::internal {
namespace {

// Bound in place of an empty view, whose data pointer may be null: SQLite would store a
// null pointer as NULL rather than as an empty value.
constexpr char kEmpty[1] = {};

}  // namespace

Error storeError(sqlite3* db, int rc) {
  // With a connection the message is the specific one ("no such table: x"); without one
  // only the code's generic text exists.
  std::string text = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  int primary = rc & 0xff;
  int sys = db != nullptr ? sqlite3_system_errno(db) : 0;
  if (sys != 0 &&
      (primary == SQLITE_IOERR || primary == SQLITE_CANTOPEN || primary == SQLITE_FULL)) {
    // The store's words alone ("disk I/O error") would not say that the disk is full or the
    // file system read-only.
    std::error_code code(sys, std::generic_category());
    return Error::WithDetail(fmt::format("{}: {}", text, code.message()), StoreError{rc},
                             Error::System(code, code.message()));
  }
  Error err = Error::WithDetail(std::move(text), StoreError{rc});
  if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED) err = err.MarkTimeout(true);
  return err;
}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(stmt_);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

Expected<Statement> Statement::Prepare(sqlite3* db, std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()),
                              SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return Unexpected(storeError(db, rc));
  }
  return Statement(stmt);
}

void Statement::BindBlob(int index, std::string_view value) {
  sqlite3_bind_blob64(stmt_, index, value.empty() ? kEmpty : value.data(), value.size(),
                      SQLITE_TRANSIENT);
}

void Statement::BindText(int index, std::string_view value) {
  sqlite3_bind_text64(stmt_, index, value.empty() ? kEmpty : value.data(), value.size(),
                      SQLITE_TRANSIENT, SQLITE_UTF8);
}

Expected<bool> Statement::Step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  // The connection's message belongs to this failure only until the next call on it.
  std::optional<Error> err;
  if (rc != SQLITE_DONE) err = storeError(sqlite3_db_handle(stmt_), rc);
  Reset();
  if (err) return Unexpected(*err);
  return false;
}

Expected<void> Statement::Run() {
  for (;;) {
    auto row = Step();
    if (!row) return Unexpected(row.error());
    if (!*row) return {};
  }
}

void Statement::Reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

std::string Statement::ColumnBlob(int index) const {
  const void* data = sqlite3_column_blob(stmt_, index);
  int size = sqlite3_column_bytes(stmt_, index);
  if (data == nullptr || size <= 0) return {};
  return std::string(static_cast<const char*>(data), static_cast<size_t>(size));
}

Expected<void> execFixed(sqlite3* db, const char* sql) {
  int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return Unexpected(storeError(db, rc));
  return {};
}

Expected<int64_t> queryInt(sqlite3* db, const char* sql) {
  auto stmt = Statement::Prepare(db, sql);
  if (!stmt) return Unexpected(stmt.error());
  auto row = stmt->Step();
  if (!row) return Unexpected(row.error());
  if (!*row) return Unexpected(Error(std::string("no result from ") + sql));
  int64_t value = stmt->ColumnInt(0);
  stmt->Reset();
  return value;
}

}  // namespace corvane::spool::internal
