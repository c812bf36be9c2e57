// A thin owner of one SQLite connection and its prepared statements. It does no locking of
// its own: the connection is opened without SQLite's mutexes and the spool serialises every
// use of it behind one lock.
#pragma once

#include "base/error.h"

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace corvane::spool::internal {

// What the store said, for callers that want more than the text.
struct StoreError {
  int code;  // extended SQLite result code
};

// The store's own message as the error text; SQLITE_BUSY is marked as a timeout (it only
// comes back once the busy wait has run out), and an errno behind an I/O failure is kept as
// the error's system code.
[[nodiscard]] Error storeError(sqlite3* db, int rc);

class Statement {
 public:
  Statement() = default;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  Statement(Statement&& other) noexcept : stmt_(other.stmt_) { other.stmt_ = nullptr; }
  Statement& operator=(Statement&& other) noexcept;
  ~Statement() { sqlite3_finalize(stmt_); }

  [[nodiscard]] static Expected<Statement> Prepare(sqlite3* db, std::string_view sql);

  void BindInt(int index, int64_t value) { sqlite3_bind_int64(stmt_, index, value); }
  // The bytes are copied, so `value` may go away before the statement runs.
  void BindBlob(int index, std::string_view value);
  void BindText(int index, std::string_view value);

  // True while a row is available; false at the end. The statement is reset and its
  // bindings cleared at the end and on every failure, so it is ready for the next use.
  [[nodiscard]] Expected<bool> Step();
  // Runs a statement that yields no rows of interest to its end.
  [[nodiscard]] Expected<void> Run();
  void Reset();

  int64_t ColumnInt(int index) const { return sqlite3_column_int64(stmt_, index); }
  std::string ColumnBlob(int index) const;

 private:
  explicit Statement(sqlite3_stmt* stmt) : stmt_(stmt) {}
  sqlite3_stmt* stmt_ = nullptr;
};

// Runs SQL text that takes no parameters (fixed statements only: pragmas, schema, BEGIN).
[[nodiscard]] Expected<void> execFixed(sqlite3* db, const char* sql);

// The first column of the first row of a fixed query, e.g. a pragma's value.
[[nodiscard]] Expected<int64_t> queryInt(sqlite3* db, const char* sql);

}  // namespace corvane::spool::internal
