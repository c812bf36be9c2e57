// Direct access to the file of a spool that is not open, for tests and benchmarks: puts
// records and marks in place in bulk and reads back exactly what is stored, without going
// through the spool's own code. Any store failure aborts with its message.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::testing {

class RawStore {
 public:
  struct Row {
    int64_t seq;
    std::string record;
  };

  explicit RawStore(const std::string& path) {
    check(sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr), "open");
    // Like the spool, so that no -shm file appears beside the one the spool leaves.
    exec("PRAGMA locking_mode=EXCLUSIVE");
  }
  RawStore(const RawStore&) = delete;
  RawStore& operator=(const RawStore&) = delete;
  ~RawStore() { sqlite3_close_v2(db_); }

  void exec(const char* sql) { check(sqlite3_exec(db_, sql, nullptr, nullptr, nullptr), sql); }

  // Inserts `n` records into `table` ("checks" or "events") in one transaction;
  // make_record(i) gives the i-th, from 0.
  void insert(std::string_view table, int64_t n,
              const std::function<std::string(int64_t)>& make_record) {
    exec("BEGIN");
    sqlite3_stmt* stmt = prepare("INSERT INTO " + std::string(table) + "(record) VALUES(?1)");
    for (int64_t i = 0; i < n; ++i) {
      std::string record = make_record(i);
      sqlite3_bind_blob64(stmt, 1, record.data(), record.size(), SQLITE_TRANSIENT);
      check(sqlite3_step(stmt) == SQLITE_DONE ? SQLITE_OK : SQLITE_ERROR, "insert");
      sqlite3_reset(stmt);
    }
    sqlite3_finalize(stmt);
    exec("COMMIT");
  }

  // `n` copies of one record, made inside SQLite: fast enough for a table at its cap even
  // in a sanitizer build.
  void insertCopies(std::string_view table, int64_t n, std::string_view record) {
    sqlite3_stmt* stmt = prepare(
        "WITH RECURSIVE r(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM r WHERE i < ?1) "
        "INSERT INTO " +
        std::string(table) + "(record) SELECT ?2 FROM r");
    sqlite3_bind_int64(stmt, 1, n);
    sqlite3_bind_blob64(stmt, 2, record.data(), record.size(), SQLITE_TRANSIENT);
    check(n <= 0 || sqlite3_step(stmt) == SQLITE_DONE ? SQLITE_OK : SQLITE_ERROR, "insert copies");
    sqlite3_finalize(stmt);
  }

  std::vector<Row> rows(std::string_view table) {
    sqlite3_stmt* stmt = prepare("SELECT seq, record FROM " + std::string(table) + " ORDER BY seq");
    std::vector<Row> rows;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      const char* data = static_cast<const char*>(sqlite3_column_blob(stmt, 1));
      rows.push_back({sqlite3_column_int64(stmt, 0),
                      std::string(data ? data : "", size_t(sqlite3_column_bytes(stmt, 1)))});
    }
    sqlite3_finalize(stmt);
    return rows;
  }

  struct Span {
    int64_t count, first, last;
  };
  // How many rows, and the lowest and highest key, without reading the records.
  Span span(std::string_view table) {
    sqlite3_stmt* stmt = prepare(
        "SELECT count(*), coalesce(min(seq), 0), coalesce(max(seq), 0) FROM " + std::string(table));
    check(sqlite3_step(stmt) == SQLITE_ROW ? SQLITE_OK : SQLITE_ERROR, "span");
    Span span{sqlite3_column_int64(stmt, 0), sqlite3_column_int64(stmt, 1),
              sqlite3_column_int64(stmt, 2)};
    sqlite3_finalize(stmt);
    return span;
  }

  std::optional<std::string> meta(std::string_view key) {
    sqlite3_stmt* stmt = prepare("SELECT value FROM meta WHERE key = ?1");
    sqlite3_bind_text64(stmt, 1, key.data(), key.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    std::optional<std::string> value;
    if (sqlite3_step(stmt) == SQLITE_ROW) {
      const char* data = static_cast<const char*>(sqlite3_column_blob(stmt, 0));
      value = std::string(data ? data : "", size_t(sqlite3_column_bytes(stmt, 0)));
    }
    sqlite3_finalize(stmt);
    return value;
  }

  void putMeta(std::string_view key, std::string_view value) {
    sqlite3_stmt* stmt = prepare("INSERT OR REPLACE INTO meta(key, value) VALUES(?1, ?2)");
    sqlite3_bind_text64(stmt, 1, key.data(), key.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    sqlite3_bind_blob64(stmt, 2, value.data(), value.size(), SQLITE_TRANSIENT);
    check(sqlite3_step(stmt) == SQLITE_DONE ? SQLITE_OK : SQLITE_ERROR, "put meta");
    sqlite3_finalize(stmt);
  }

  std::vector<std::string> tables() {
    sqlite3_stmt* stmt =
        prepare("SELECT name FROM sqlite_schema WHERE type = 'table' ORDER BY name");
    std::vector<std::string> names;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      names.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
    }
    sqlite3_finalize(stmt);
    return names;
  }

 private:
  sqlite3_stmt* prepare(const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    check(sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr), sql.c_str());
    return stmt;
  }

  void check(int rc, const char* what) {
    if (rc == SQLITE_OK) return;
    std::fprintf(stderr, "raw store: %s: %s\n", what, db_ ? sqlite3_errmsg(db_) : "no store");
    std::abort();
  }

  sqlite3* db_ = nullptr;
};

}  // namespace corvane::testing
