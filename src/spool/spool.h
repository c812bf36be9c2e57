// The spool: the agent's durable outbox. Every check result and event is stored here the
// moment it is recorded and leaves only when the service has acknowledged the batch that
// carried it, when it has waited too long (PruneOlderThan), or when its kind is over its
// cap and it is the oldest. Everything lives in one SQLite file, "spool.db".
//
// Durability: every add, hand-out, acknowledgement and prune is one transaction that is on
// stable storage when the call returns. The file runs in WAL mode with synchronous=FULL,
// which costs one flush per commit (the rollback journal costs three to four, and WAL with
// NORMAL may lose the last commits on a power cut). The connection holds the file
// exclusively for as long as it is open (locking_mode=EXCLUSIVE, so there is no -shm file);
// a second opener waits 5 s, then fails.
//
// Re-sending: a batch handed out keeps its identifier, stored in the "meta" table in the
// same transaction that hands it out, until it is acknowledged; asking again returns the
// same identifier with those of its records still stored, and never with newer ones, so the
// service can recognise a repeat. A record is not handed out under two identifiers:
//   - When every record of a pending batch was removed before the acknowledgement (by the
//     cap or by pruning), the mark names nothing any more. The next hand-out drops it and
//     forms a new batch, with a new identifier, from records beyond the old batch's last
//     key, which by construction were never part of it. Leaving the mark in place would
//     stall the kind for good: the upload task reads "no batch" as "nothing waiting".
//   - Ack removes the mark only when it names the acknowledged batch (or is unreadable), so
//     acknowledging an older batch cannot release the records of the current one.
// The one exception is a damaged mark, one that is not an object with both an identifier
// and a well-formed last key: it counts as absent, and its records may go out once more
// under a new identifier. A repeat is the lesser harm: an identifier kept without its bound
// could grow to cover records never sent under it, and a service that answers "duplicate"
// would have them deleted unsent.
//
// Counts: kept in memory, filled from the tables at open and changed only after a
// transaction commits, by the number of rows that the transaction really inserted and
// deleted. They therefore stay equal to the table counts, which the caps rely on.
//
// Threads: one connection, opened without SQLite's own mutexes and used only under
// store_mu_, which also makes the transactions run one at a time. mu_ guards the counts
// alone; it is taken while store_mu_ is held (never the other way round) or on its own by
// Counts(), which so never waits for a transaction.
#pragma once

#include "base/clock.h"
#include "base/error.h"
#include "base/time.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;

namespace corvane::protocol {
struct CheckRecord;
struct EventRecord;
}  // namespace corvane::protocol

namespace corvane::spool {

inline constexpr int64_t kMaxChecks = 100'000;
inline constexpr int64_t kMaxEvents = 10'000;

// Which records a batch holds.
enum class Kind : uint8_t { kChecks, kEvents };

// One batch handed to the upload task. Keys and records are copies, so the batch outlives
// the transaction that read it.
struct Batch {
  std::string batch_id;
  std::vector<std::string> keys;     // 8-byte record keys, ascending
  std::vector<std::string> records;  // the stored JSON texts, in the order of keys
  Kind kind = Kind::kChecks;
};

struct RecordCounts {
  int64_t checks = 0;
  int64_t events = 0;
};

class Spool {
 public:
  // Creates the file (mode 0600) when it is missing. Failures to open the store come back
  // as "open spool: <the store's message>". A file, or its write-ahead log, that is not a
  // plain file of the agent's own is refused (CheckPrivateFile), and so is one that is not
  // a store or fails the store's consistency check (IsDamaged). Ages are judged against
  // `clock`'s wall time, which must outlive the spool.
  [[nodiscard]] static Expected<std::unique_ptr<Spool>> Open(const std::string& path,
                                                             const Clock& clock = Clock::Real());

  // True when `err`, from Open, says that the file is not a store or is damaged; false when
  // another process holds it, or it cannot be reached, read or written.
  [[nodiscard]] static bool IsDamaged(const Error& err);

  // Moves a damaged store file out of the way, its write-ahead log with it, so that Open
  // can start afresh and a person can still look at what was there. The new name is `path`,
  // ".damaged-" and `now` in UTC (".damaged-20261216T052724Z"), with "-2", "-3"... added if
  // that is taken; it is returned.
  [[nodiscard]] static Expected<std::string> SetAside(const std::string& path, Timestamp now);

  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;
  ~Spool();

  // Every later call but Close fails with "spool is closed".
  [[nodiscard]] Expected<void> Close();

  // Stores the record's JSON text. A record that cannot be encoded (a latency that is not
  // a number) is not stored, and the encoder's error comes back unchanged.
  [[nodiscard]] Expected<void> AddCheck(const protocol::CheckRecord& rec);
  [[nodiscard]] Expected<void> AddEvent(const protocol::EventRecord& rec);

  // The pending batch of that kind, or a new one of at most `max` of the oldest records;
  // nothing when no record is waiting.
  [[nodiscard]] Expected<std::optional<Batch>> NextChecks(int max);
  [[nodiscard]] Expected<std::optional<Batch>> NextEvents(int max);
  // Deletes the batch's records (keys already gone are no error) and its pending mark.
  [[nodiscard]] Expected<void> Ack(const Batch& batch);
  // Never waits for a transaction in progress.
  RecordCounts Counts() const;
  // Deletes, from the oldest end of each kind, the run of records whose "occurred_at" is
  // more than `age` before the clock's wall time. A record without a readable time, or a newer one,
  // ends the run: records are stored roughly in time order, and one that cannot be judged is kept.
  [[nodiscard]] Expected<void> PruneOlderThan(Duration age);
  // The same with the cutoff given: the run of records from before `cutoff`.
  [[nodiscard]] Expected<void> PruneBefore(Timestamp cutoff);

 private:
  struct Bucket;
  struct Statements;
  Spool();

  [[nodiscard]] Expected<void> add(Bucket Statements::*which, std::string_view json);
  [[nodiscard]] Expected<std::optional<Batch>> next(Bucket& bucket, int max);
  [[nodiscard]] Expected<void> pruneBucket(Bucket& bucket, Timestamp cutoff);
  [[nodiscard]] Expected<void> reclaimSpace();
  void closeStore();

  const Clock* clock_ = &Clock::Real();
  std::mutex store_mu_;
  sqlite3* db_ = nullptr;                   // guarded by store_mu_
  std::unique_ptr<Statements> statements_;  // guarded by store_mu_

  mutable std::mutex mu_;
  RecordCounts counts_;  // guarded by mu_
};

}  // namespace corvane::spool
