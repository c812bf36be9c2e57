#include "spool/spool.h"

#include "base/file.h"
#include "base/quote.h"
#include "protocol/json_codec.h"
#include "protocol/records.h"
#include "spool/internal/keys.h"
#include "spool/internal/sqlite.h"
#include "spool/internal/store_file.h"
#include "spool/internal/stored.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <filesystem>
#include <limits>
#include <utility>

namespace corvane::spool {

using internal::execFixed;
using internal::queryInt;
using internal::Statement;
using internal::storeError;

namespace {

constexpr int kLockWaitMillis = 5000;

// Free pages are given back to the file system once they are at least a quarter of the
// file and more than a few: often enough that a drained backlog does not keep the file at
// its peak size, rarely enough that the moving of pages stays a small share of the work.
constexpr int64_t kMinFreePagesToReclaim = 16;

constexpr int64_t kNoLimit = std::numeric_limits<int64_t>::max();

Error closedError() { return Error("spool is closed"); }

// The companions of a store file that belong to it alone; the write-ahead log holds
// commits that the main file does not have yet. (With the exclusive locking mode there is
// no shared-memory index, but one left by another build of the store would go with them.)
constexpr std::string_view kCompanions[] = {"-wal", "-shm"};

// "20261216T052724Z": sortable and valid in file names everywhere.
std::string fileStamp(Timestamp t) {
  std::string out;
  for (char c : FormatRFC3339(t)) {
    if (c == '.' || c == 'Z') break;
    if (c != '-' && c != ':') out += c;
  }
  return out + "Z";
}

// Reads the whole store once, as every open does for the counts anyway, so that a damaged
// file is found at start-up rather than by a later write that would then fail every time.
Expected<void> checkConsistency(sqlite3* db) {
  auto check = Statement::Prepare(db, "PRAGMA quick_check(1)");
  if (!check) return Unexpected(check.error());
  auto row = check->Step();
  if (!row) return Unexpected(row.error());
  std::string verdict = *row ? check->ColumnBlob(0) : std::string();
  check->Reset();
  if (verdict == "ok") return {};
  return Unexpected(Error::WithDetail(fmt::format("consistency check failed: {}", verdict),
                                      internal::StoreError{SQLITE_CORRUPT}));
}

void rollback(sqlite3* db) {
  // A failed COMMIT may already have rolled back on its own.
  if (sqlite3_get_autocommit(db) == 0) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
}

// Runs fn between BEGIN IMMEDIATE and COMMIT; when fn or the commit fails, nothing of it
// stays. The caller holds the store lock.
template <typename Fn>
auto inTransaction(sqlite3* db, Fn&& fn) -> decltype(fn()) {
  if (auto begun = execFixed(db, "BEGIN IMMEDIATE"); !begun) return Unexpected(begun.error());
  auto result = fn();
  if (!result) {
    rollback(db);
    return result;
  }
  if (auto committed = execFixed(db, "COMMIT"); !committed) {
    Error err = committed.error();
    rollback(db);
    return Unexpected(err);
  }
  return result;
}

}  // namespace

// One table of records and the statements that work on it. The table names are our own
// constants; every value reaches SQLite as a bound parameter.
struct Spool::Bucket {
  Bucket(Kind k, std::string_view n, std::string_view m, int64_t limit, int64_t RecordCounts::*c)
      : kind(k), name(n), meta_key(m), max(limit), count(c) {}

  Kind kind;
  std::string_view name;
  std::string_view meta_key;
  int64_t max;
  int64_t RecordCounts::*count;

  Statement insert;       // ?1 record
  Statement trim;         // deletes the ?1 oldest
  Statement walk;         // oldest first, seq <= ?1, at most ?2
  Statement first;        // the lowest seq, if any
  Statement remove;       // ?1 seq
  Statement walk_all;     // oldest first
  Statement remove_upto;  // seq <= ?1
};

struct Spool::Statements {
  Bucket checks{Kind::kChecks, "checks", "pending_checks", kMaxChecks, &RecordCounts::checks};
  Bucket events{Kind::kEvents, "events", "pending_events", kMaxEvents, &RecordCounts::events};
  Statement meta_get;     // ?1 key
  Statement meta_put;     // ?1 key, ?2 value
  Statement meta_delete;  // ?1 key
};

namespace {

Expected<void> prepareBucket(sqlite3* db, auto& b) {
  struct Item {
    Statement* stmt;
    const char* sql;
  };
  const Item items[] = {
      {&b.insert, "INSERT INTO {}(record) VALUES(?1)"},
      {&b.trim, "DELETE FROM {0} WHERE seq IN (SELECT seq FROM {0} ORDER BY seq LIMIT ?1)"},
      {&b.walk, "SELECT seq, record FROM {} WHERE seq <= ?1 ORDER BY seq LIMIT ?2"},
      {&b.first, "SELECT seq FROM {} ORDER BY seq LIMIT 1"},
      {&b.remove, "DELETE FROM {} WHERE seq = ?1"},
      {&b.walk_all, "SELECT seq, record FROM {} ORDER BY seq"},
      {&b.remove_upto, "DELETE FROM {} WHERE seq <= ?1"},
  };
  for (const Item& item : items) {
    auto stmt = Statement::Prepare(db, fmt::format(fmt::runtime(item.sql), b.name));
    if (!stmt) return Unexpected(stmt.error());
    *item.stmt = std::move(*stmt);
  }
  return {};
}

// Gives free pages back once enough have gathered; runs inside the caller's transaction,
// so it is undone with it. Returns whether it did anything, so the caller can also shrink
// the WAL that the moved pages went through.
Expected<bool> reclaimFreePages(sqlite3* db) {
  auto free_pages = queryInt(db, "PRAGMA freelist_count");
  if (!free_pages) return Unexpected(free_pages.error());
  auto pages = queryInt(db, "PRAGMA page_count");
  if (!pages) return Unexpected(pages.error());
  if (*free_pages < kMinFreePagesToReclaim || *free_pages * 4 < *pages) return false;
  if (auto done = execFixed(db, "PRAGMA incremental_vacuum"); !done) {
    return Unexpected(done.error());
  }
  return true;
}

}  // namespace

Spool::Spool() = default;

Spool::~Spool() { closeStore(); }

Expected<std::unique_ptr<Spool>> Spool::Open(const std::string& path, const Clock& clock) {
  // The store follows links and would wait on a FIFO; what it opens must be a plain file of
  // the agent's own.
  for (const std::string& file : {path, path + "-wal"}) {
    if (auto trusted = CheckPrivateFile(file); !trusted) {
      return Unexpected(Wrap(trusted.error(), "open spool"));
    }
  }
  if (auto created = internal::createStoreFile(path); !created) {
    return Unexpected(Wrap(created.error(), "open spool"));
  }
  std::unique_ptr<Spool> spool(new Spool());
  spool->clock_ = &clock;
  int rc =
      sqlite3_open_v2(path.c_str(), &spool->db_,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE, nullptr);
  if (rc != SQLITE_OK) {
    Error err = storeError(spool->db_, rc);
    spool->closeStore();
    return Unexpected(Wrap(err, "open spool"));
  }
  sqlite3* db = spool->db_;
  // The store falls back to reading alone when it may not write, and then fails on the
  // first write with a vague "disk I/O error".
  if (sqlite3_db_readonly(db, "main") == 1) {
    spool->closeStore();
    return Unexpected(Error::System(
        std::make_error_code(std::errc::read_only_file_system),
        fmt::format("open spool: {} cannot be written (read-only file system or no write "
                    "permission)",
                    path)));
  }
  sqlite3_busy_timeout(db, kLockWaitMillis);

  // locking_mode must come before the first access: then WAL keeps its index in heap
  // memory instead of a -shm file, and the lock, once taken, is held until close.
  // auto_vacuum only takes effect on a file that has no tables yet, which is the point:
  // it has to be set before the first table is made.
  auto configure = [&]() -> Expected<void> {
    for (const char* sql : {"PRAGMA locking_mode=EXCLUSIVE", "PRAGMA auto_vacuum=INCREMENTAL"}) {
      if (auto ok = execFixed(db, sql); !ok) return ok;
    }
    auto mode = Statement::Prepare(db, "PRAGMA journal_mode=WAL");
    if (!mode) return Unexpected(mode.error());
    auto row = mode->Step();
    if (!row) return Unexpected(row.error());
    std::string journal = *row ? mode->ColumnBlob(0) : std::string();
    mode->Reset();
    if (journal != "wal") {
      return Unexpected(Error(fmt::format("store would not use its write-ahead log (journal {})",
                                          QuoteString(journal))));
    }
    // The WAL is cut back to 4 MiB whenever a checkpoint restarts it, so a burst does not
    // leave a large -wal file behind for good.
    // The page cache holds what the spool touches again and again: the inner pages of
    // both tables, the last leaf that adds go to, the first leaves a batch reads and
    // deletes. That fits in a few dozen pages at the caps; SQLite's default of 2 MiB
    // would fill with leaves read once while a backlog drains.
    for (const char* sql : {"PRAGMA synchronous=FULL", "PRAGMA journal_size_limit=4194304",
                            "PRAGMA cache_size=-512"}) {
      if (auto ok = execFixed(db, sql); !ok) return ok;
    }
    return {};
  };
  if (auto configured = configure(); !configured) {
    spool->closeStore();
    return Unexpected(Wrap(configured.error(), "open spool"));
  }

  // This first write transaction also takes the exclusive lock now rather than at the
  // first add, so a second agent on the same directory fails here, at its own Open.
  RecordCounts counts;
  auto created = inTransaction(db, [&]() -> Expected<void> {
    if (auto ok = checkConsistency(db); !ok) return ok;
    for (const char* sql : {
             "CREATE TABLE IF NOT EXISTS checks ("
             "seq INTEGER PRIMARY KEY AUTOINCREMENT, record BLOB NOT NULL)",
             "CREATE TABLE IF NOT EXISTS events ("
             "seq INTEGER PRIMARY KEY AUTOINCREMENT, record BLOB NOT NULL)",
             "CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY NOT NULL, value BLOB NOT NULL)",
         }) {
      if (auto ok = execFixed(db, sql); !ok) return ok;
    }
    auto checks = queryInt(db, "SELECT count(*) FROM checks");
    if (!checks) return Unexpected(checks.error());
    auto events = queryInt(db, "SELECT count(*) FROM events");
    if (!events) return Unexpected(events.error());
    counts = {*checks, *events};
    return {};
  });
  if (!created) {
    spool->closeStore();
    // Said in the same words as the other failures to open, so a person sees which file.
    return Unexpected(Wrap(created.error(), "open spool"));
  }

  auto statements = std::make_unique<Statements>();
  auto prepared = [&]() -> Expected<void> {
    if (auto ok = prepareBucket(db, statements->checks); !ok) return ok;
    if (auto ok = prepareBucket(db, statements->events); !ok) return ok;
    const std::pair<Statement*, const char*> meta[] = {
        {&statements->meta_get, "SELECT value FROM meta WHERE key = ?1"},
        {&statements->meta_put, "INSERT OR REPLACE INTO meta(key, value) VALUES(?1, ?2)"},
        {&statements->meta_delete, "DELETE FROM meta WHERE key = ?1"},
    };
    for (const auto& [stmt, sql] : meta) {
      auto s = Statement::Prepare(db, sql);
      if (!s) return Unexpected(s.error());
      *stmt = std::move(*s);
    }
    return {};
  }();
  if (!prepared) {
    spool->closeStore();
    return Unexpected(prepared.error());
  }
  spool->statements_ = std::move(statements);
  spool->counts_ = counts;
  return spool;
}

bool Spool::IsDamaged(const Error& err) {
  const internal::StoreError* store = As<internal::StoreError>(err);
  if (store == nullptr) return false;
  int primary = store->code & 0xff;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

Expected<std::string> Spool::SetAside(const std::string& path, Timestamp now) {
  const std::string stamp = fmt::format("{}.damaged-{}", path, fileStamp(now));
  std::string aside = stamp;
  auto taken = [](const std::string& name) {
    std::error_code ec;
    if (std::filesystem::exists(name, ec)) return true;
    for (std::string_view suffix : kCompanions) {
      if (std::filesystem::exists(name + std::string(suffix), ec)) return true;
    }
    return false;
  };
  for (int n = 2; taken(aside); ++n) aside = fmt::format("{}-{}", stamp, n);
  // The companions go first: a log left behind beside a fresh file would be replayed into it.
  for (std::string_view suffix : kCompanions) {
    std::string from = path + std::string(suffix);
    std::error_code ec;
    if (!std::filesystem::exists(from, ec)) continue;
    if (auto moved = Rename(from, aside + std::string(suffix)); !moved) {
      return Unexpected(Wrap(moved.error(), "set damaged spool aside"));
    }
  }
  if (auto moved = Rename(path, aside); !moved) {
    return Unexpected(Wrap(moved.error(), "set damaged spool aside"));
  }
  return aside;
}

void Spool::closeStore() {
  MutexLock lock(store_mu_);
  statements_.reset();
  if (db_ != nullptr) {
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
}

Expected<void> Spool::Close() {
  MutexLock lock(store_mu_);
  if (db_ == nullptr) return {};
  statements_.reset();
  // The last connection checkpoints the WAL into the file and removes it.
  int rc = sqlite3_close(db_);
  if (rc != SQLITE_OK) {
    Error err = storeError(db_, rc);
    sqlite3_close_v2(db_);
    db_ = nullptr;
    return Unexpected(err);
  }
  db_ = nullptr;
  return {};
}

Expected<void> Spool::AddCheck(const protocol::CheckRecord& rec) {
  auto json = protocol::ToJson(rec);
  if (!json) return Unexpected(json.error());
  return add(&Statements::checks, *json);
}

Expected<void> Spool::AddEvent(const protocol::EventRecord& rec) {
  auto json = protocol::ToJson(rec);
  if (!json) return Unexpected(json.error());
  return add(&Statements::events, *json);
}

Expected<void> Spool::add(Bucket Statements::*which, std::string_view json) {
  MutexLock store_lock(store_mu_);
  if (db_ == nullptr) return Unexpected(closedError());
  Bucket& bucket = (*statements_).*which;
  auto removed = inTransaction(db_, [&]() -> Expected<int64_t> {
    store_mu_.AssertHeld();  // the caller holds it around the transaction
    bucket.insert.BindBlob(1, json);
    if (auto ok = bucket.insert.Run(); !ok) return Unexpected(ok.error());
    int64_t over;
    {
      MutexLock lock(mu_);
      over = counts_.*bucket.count + 1 - bucket.max;
    }
    if (over <= 0) return 0;
    bucket.trim.BindInt(1, over);
    if (auto ok = bucket.trim.Run(); !ok) return Unexpected(ok.error());
    return sqlite3_changes64(db_);
  });
  if (!removed) return Unexpected(removed.error());
  MutexLock lock(mu_);
  counts_.*bucket.count += 1 - *removed;
  return {};
}

Expected<std::optional<Batch>> Spool::NextChecks(int max) {
  MutexLock store_lock(store_mu_);
  if (db_ == nullptr) return Unexpected(closedError());
  return next(statements_->checks, max);
}

Expected<std::optional<Batch>> Spool::NextEvents(int max) {
  MutexLock store_lock(store_mu_);
  if (db_ == nullptr) return Unexpected(closedError());
  return next(statements_->events, max);
}

Expected<std::optional<Batch>> Spool::next(Bucket& bucket, int max) {
  if (max <= 0) return std::nullopt;
  Statements& s = *statements_;
  return inTransaction(db_, [&]() -> Expected<std::optional<Batch>> {
    std::optional<internal::PendingMark> mark;
    s.meta_get.BindText(1, bucket.meta_key);
    auto row = s.meta_get.Step();
    if (!row) return Unexpected(row.error());
    if (*row) {
      mark = internal::readPendingMark(s.meta_get.ColumnBlob(0));
      s.meta_get.Reset();
    }

    Batch batch;
    batch.kind = bucket.kind;
    auto collect = [&](int64_t upto) -> Expected<void> {
      bucket.walk.BindInt(1, upto);
      bucket.walk.BindInt(2, max);
      for (;;) {
        auto more = bucket.walk.Step();
        if (!more) return Unexpected(more.error());
        if (!*more) return {};
        batch.keys.push_back(internal::seqKey(static_cast<uint64_t>(bucket.walk.ColumnInt(0))));
        batch.records.push_back(bucket.walk.ColumnBlob(1));
      }
    };
    auto bound = [](uint64_t seq) {
      return seq > static_cast<uint64_t>(kNoLimit) ? kNoLimit : static_cast<int64_t>(seq);
    };
    if (auto ok = collect(mark ? bound(mark->last_seq) : kNoLimit); !ok) {
      return Unexpected(ok.error());
    }

    if (batch.keys.empty() && mark) {
      // Every record of the pending batch is gone. Records that remain lie beyond its last
      // key and were never part of it, so they may form a new batch under a new identifier.
      auto any = bucket.first.Step();
      if (!any) return Unexpected(any.error());
      bucket.first.Reset();
      if (!*any) return std::nullopt;
      mark.reset();
      if (auto ok = collect(kNoLimit); !ok) return Unexpected(ok.error());
    }
    if (batch.keys.empty()) return std::nullopt;

    if (mark) {
      batch.batch_id = mark->batch_id;
      return batch;
    }
    batch.batch_id = internal::newBatchID();
    auto text = internal::writePendingMark(batch.batch_id, internal::keyHex(batch.keys.back()));
    if (!text) return Unexpected(text.error());
    s.meta_put.BindText(1, bucket.meta_key);
    s.meta_put.BindBlob(2, *text);
    if (auto ok = s.meta_put.Run(); !ok) return Unexpected(ok.error());
    return batch;
  });
}

Expected<void> Spool::Ack(const Batch& batch) {
  MutexLock store_lock(store_mu_);
  if (db_ == nullptr) return Unexpected(closedError());
  Statements& s = *statements_;
  Bucket* bucket = batch.kind == Kind::kChecks ? &s.checks : &s.events;

  bool reclaimed = false;
  auto removed = inTransaction(db_, [&]() -> Expected<int64_t> {
    store_mu_.AssertHeld();  // the caller holds it around the transaction
    int64_t removed = 0;
    for (const std::string& key : batch.keys) {
      // A key this spool never made cannot be stored; like a key already gone, it is
      // nothing to delete.
      auto seq = internal::keySeq(key);
      if (!seq || *seq > static_cast<uint64_t>(kNoLimit)) continue;
      bucket->remove.BindInt(1, static_cast<int64_t>(*seq));
      if (auto ok = bucket->remove.Run(); !ok) return Unexpected(ok.error());
      removed += sqlite3_changes64(db_);
    }

    s.meta_get.BindText(1, bucket->meta_key);
    auto row = s.meta_get.Step();
    if (!row) return Unexpected(row.error());
    bool drop_mark = false;
    if (*row) {
      auto mark = internal::readPendingMark(s.meta_get.ColumnBlob(0));
      s.meta_get.Reset();
      drop_mark = !mark || mark->batch_id == batch.batch_id;
    }
    if (drop_mark) {
      s.meta_delete.BindText(1, bucket->meta_key);
      if (auto ok = s.meta_delete.Run(); !ok) return Unexpected(ok.error());
    }

    auto freed = reclaimFreePages(db_);
    if (!freed) return Unexpected(freed.error());
    reclaimed = *freed;
    return removed;
  });
  if (!removed) return Unexpected(removed.error());
  {
    MutexLock lock(mu_);
    counts_.*bucket->count -= *removed;
  }
  if (reclaimed) (void)reclaimSpace();
  return {};
}

RecordCounts Spool::Counts() const {
  MutexLock lock(mu_);
  return counts_;
}

Expected<void> Spool::PruneOlderThan(Duration age) { return PruneBefore(clock_->WallNow() - age); }

Expected<void> Spool::PruneBefore(Timestamp cutoff) {
  {
    MutexLock store_lock(store_mu_);
    if (db_ == nullptr) return Unexpected(closedError());
    if (auto ok = pruneBucket(statements_->checks, cutoff); !ok) return ok;
  }
  MutexLock store_lock(store_mu_);
  if (db_ == nullptr) return Unexpected(closedError());
  return pruneBucket(statements_->events, cutoff);
}

Expected<void> Spool::pruneBucket(Bucket& bucket, Timestamp cutoff) {
  bool reclaimed = false;
  auto removed = inTransaction(db_, [&]() -> Expected<int64_t> {
    store_mu_.AssertHeld();  // the caller holds it around the transaction
    // Find the end of the run of old records first and delete it afterwards, so no row
    // changes under the open walk.
    std::optional<int64_t> last_old;
    for (;;) {
      auto more = bucket.walk_all.Step();
      if (!more) return Unexpected(more.error());
      if (!*more) break;
      if (!internal::occurredBefore(bucket.walk_all.ColumnBlob(1), cutoff)) {
        bucket.walk_all.Reset();
        break;
      }
      last_old = bucket.walk_all.ColumnInt(0);
    }
    if (!last_old) return 0;
    bucket.remove_upto.BindInt(1, *last_old);
    if (auto ok = bucket.remove_upto.Run(); !ok) return Unexpected(ok.error());
    int64_t removed = sqlite3_changes64(db_);
    auto freed = reclaimFreePages(db_);
    if (!freed) return Unexpected(freed.error());
    reclaimed = *freed;
    return removed;
  });
  if (!removed) return Unexpected(removed.error());
  {
    MutexLock lock(mu_);
    counts_.*bucket.count -= *removed;
  }
  if (reclaimed) (void)reclaimSpace();
  return {};
}

Expected<void> Spool::reclaimSpace() {
  // The pages moved by the vacuum sit in the WAL until a checkpoint copies them back; only
  // then does the main file shrink, and TRUNCATE empties the WAL as well. The records are
  // committed by now, so a failure here costs disk space, not data.
  auto stmt = Statement::Prepare(db_, "PRAGMA wal_checkpoint(TRUNCATE)");
  if (!stmt) return Unexpected(stmt.error());
  return stmt->Run();
}

}  // namespace corvane::spool
