/*
 * Exercises the spool as a durable queue of checks and events: records go in, come out as batches,
 * and leave by acknowledgement, by age or by the cap. The fixture gives each test its own scratch
 * directory, and a spool is closed before RawStore opens the same file to seed it or to see what
 * was stored. Much of the checking turns on the pending mark, a small JSON text in the meta table
 * that ties a batch identifier to the last key it covers. Later tests cover files that will not
 * open, setting files aside, use after closing, and concurrent callers.
 */
#include "spool/spool.h"

#include "base/errors.h"
#include "spool/internal/keys.h"
#include "spool/spool_test_util.h"
#include "testing/error_matchers.h"
#include "testing/fake_clock.h"
#include "testing/raw_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <regex>
#include <set>
#include <thread>
#include <vector>

namespace corvane::spool {
namespace {

using ::corvane::testing::FailsWith;
using ::corvane::testing::FailsWithText;
using ::corvane::testing::RawStore;
using ::corvane::testing::Succeeds;
using internal::keyHex;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::Optional;

// gMock's own regular expressions are too simple on Windows; std::regex is the same
// everywhere.
MATCHER_P(FullyMatches, pattern, std::string("matches ") + pattern) {
  // regex_match must consume the whole argument, so "[0-9a-f]{32}" rejects a string of 33 hex
  // digits; regex_search would accept it.
  return std::regex_match(arg, std::regex(pattern));
}

constexpr Duration kDay = std::chrono::hours(24);

// Turns a batch's keys into readable text, so that a failed comparison prints the keys in the same
// form as hexRange.
std::vector<std::string> hexKeys(const Batch& batch) {
  std::vector<std::string> hex;
  for (const auto& key : batch.keys) hex.push_back(keyHex(key));
  return hex;
}

// The hex forms of the keys from..to, inclusive.
std::vector<std::string> hexRange(uint64_t from, uint64_t to) {
  // hexRange(1, 3) gives "0000000000000001" to "0000000000000003". A range with from above to
  // gives an empty list. The loop ends only when i passes `to`, so `to` must stay below the
  // largest uint64_t.
  std::vector<std::string> hex;
  for (uint64_t i = from; i <= to; ++i) hex.push_back(fmt::format("{:016x}", i));
  return hex;
}

// Builds the exact text the spool stores as its mark, and tests compare it byte for byte, so the
// member order matters. The doubled braces are fmt's escape for literal ones; a last key of 500 is
// written as 00000000000001f4.
std::string markJson(std::string_view batch_id, uint64_t last) {
  return fmt::format(R"({{"batch_id":"{}","last_key":"{:016x}"}})", batch_id, last);
}

// Holds one spool path per test and the steps around it. Tests that loop over cases point path_ at
// a new directory, and open, close and fill then follow it.
class SpoolTest : public ::testing::Test {
 protected:
  // Reports failure with EXPECT because ASSERT cannot be used in a function that returns a value.
  // The caller gets null after a failed open.
  std::unique_ptr<Spool> open() {
    auto spool = Spool::Open(path_);
    EXPECT_THAT(spool, Succeeds());
    return spool ? std::move(*spool) : nullptr;
  }

  // Takes the pointer by reference so that the spool is destroyed here, before the same file is
  // opened again. A failed ASSERT leaves this helper only: the test itself carries on, with the
  // spool still set.
  void close(std::unique_ptr<Spool>& spool) {
    ASSERT_THAT(spool->Close(), Succeeds());
    spool.reset();
  }

  // A spool file whose tables hold `checks` and `events` records, made directly, so that
  // tests with many records do not pay one flush per record. Record i (from 1) occurred
  // at at(i).
  void fill(int64_t checks, int64_t events, const std::function<Timestamp(int64_t)>& at) {
    // Opening and closing a spool first creates the tables that the raw inserts need. RawStore
    // passes an index from 0, hence i + 1: the first row holds record 1, so a record's number
    // matches its key in a new file.
    auto spool = open();
    close(spool);
    RawStore raw(path_);
    raw.insert("checks", checks, [&](int64_t i) { return checkJson(i + 1, at(i + 1)); });
    raw.insert("events", events, [&](int64_t i) { return eventJson(i + 1, at(i + 1)); });
  }
  // Reads the time once, so all the records share a single timestamp, recent enough to survive
  // pruning by a day.
  void fill(int64_t checks, int64_t events) {
    Timestamp now = Timestamp::Now();
    fill(checks, events, [&](int64_t) { return now; });
  }
  // The same, with one record text repeated, where what the records say does not matter.
  void fillSame(int64_t checks, int64_t events) {
    // The record text is encoded once per kind instead of once per row, which matters when filling
    // a table up to its cap.
    auto spool = open();
    close(spool);
    RawStore raw(path_);
    std::string check = checkJson(0, Timestamp::Now());
    std::string event = eventJson(0, Timestamp::Now());
    raw.insertCopies("checks", checks, check);
    raw.insertCopies("events", events, event);
  }

  // Must stay declared before path_, whose initialiser calls dir_.file(); members are initialised
  // in order of declaration.
  ScratchDir dir_;
  std::string path_ = dir_.file("spool.db");
};

TEST_F(SpoolTest, NewFileHasItsTablesAndNoRecords) {
  auto spool = open();
  ASSERT_NE(spool, nullptr);
  EXPECT_EQ(spool->Counts().checks, 0);
  EXPECT_EQ(spool->Counts().events, 0);
  ASSERT_THAT(spool->AddCheck(testCheck(1, Timestamp::Now())), Succeeds());
  // Looked at while the spool is still open and after a write.
  EXPECT_TRUE(std::filesystem::exists(path_ + "-wal")) << "records go through the WAL";
  EXPECT_FALSE(std::filesystem::exists(path_ + "-shm")) << "the WAL index is kept in memory";

  close(spool);
  RawStore raw(path_);
  // SQLite creates sqlite_sequence itself once a table uses AUTOINCREMENT. It remembers the
  // highest key handed out, even after the rows are gone.
  EXPECT_THAT(raw.tables(), ElementsAre("checks", "events", "meta", "sqlite_sequence"));
}

TEST_F(SpoolTest, ReopenCountsWhatIsStoredAndKeepsItByteForByte) {
  // A fixed time with a fraction of a second, so the stored text can be compared with a fresh
  // encoding and a lost fraction would show.
  Timestamp at = Timestamp::FromUnix(1'781'000'000, 120'000'000);
  auto spool = open();
  for (int i = 1; i <= 250; ++i) ASSERT_THAT(spool->AddCheck(testCheck(i, at)), Succeeds());
  for (int i = 1; i <= 3; ++i) ASSERT_THAT(spool->AddEvent(testEvent(i, at)), Succeeds());
  close(spool);

  // The counts must now come from the file, since the spool that did the adding is gone.
  spool = open();
  EXPECT_EQ(spool->Counts().checks, 250);
  EXPECT_EQ(spool->Counts().events, 3);
  auto events = spool->NextEvents(500);
  ASSERT_THAT(events, Succeeds());
  ASSERT_TRUE(events->has_value());
  EXPECT_EQ((*events)->kind, Kind::kEvents);
  EXPECT_THAT((*events)->records,
              ElementsAre(eventJson(1, at), eventJson(2, at), eventJson(3, at)));
}

// Runs the same steps for both kinds, since each table has its own cap.
TEST_F(SpoolTest, CapDropsTheOldestRecord) {
  struct Case {
    std::string_view name;
    bool events;
    int64_t cap;
  };
  const Case kCases[] = {{"checks", false, kMaxChecks}, {"events", true, kMaxEvents}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    // The helpers work on path_, so each case moves it to a directory of its own and starts from
    // an empty store.
    path_ = dir.file("spool.db");
    // Fills the table to one below its cap, leaving the other kind empty, so that only the last
    // two records have to go through the slower public call.
    fillSame(c.events ? 0 : c.cap - 1, c.events ? c.cap - 1 : 0);
    auto spool = open();
    auto add = [&](int64_t i) {
      Timestamp now = Timestamp::Now();
      return c.events ? spool->AddEvent(testEvent(i, now)) : spool->AddCheck(testCheck(i, now));
    };
    auto count = [&] { return c.events ? spool->Counts().events : spool->Counts().checks; };

    ASSERT_THAT(add(c.cap), Succeeds());  // reaches the cap: nothing goes
    EXPECT_EQ(count(), c.cap);
    ASSERT_THAT(add(c.cap + 1), Succeeds());  // one over: the lowest key goes
    EXPECT_EQ(count(), c.cap);
    close(spool);

    // Keys 1 to cap + 1 were handed out and key 1 was dropped. A count equal to last - first + 1,
    // here (cap + 1) - 2 + 1 = cap, also shows that there is no gap in between.
    auto span = RawStore(path_).span(c.name);
    EXPECT_EQ(span.count, c.cap);
    EXPECT_EQ(span.first, 2);
    EXPECT_EQ(span.last, c.cap + 1);
  }
}

TEST_F(SpoolTest, NoRecordsMeansNoBatchAndNoMark) {
  auto spool = open();
  // The result has two layers: the outer one says whether the call worked, the inner one whether
  // there was a batch. An empty kind is a success without a batch.
  auto checks = spool->NextChecks(500);
  ASSERT_THAT(checks, Succeeds());
  EXPECT_FALSE(checks->has_value());
  auto events = spool->NextEvents(500);
  ASSERT_THAT(events, Succeeds());
  EXPECT_FALSE(events->has_value());
  close(spool);
  RawStore raw(path_);
  // An empty kind must not leave a mark behind, as there is no last key for it to name.
  EXPECT_EQ(raw.meta("pending_checks"), std::nullopt);
  EXPECT_EQ(raw.meta("pending_events"), std::nullopt);
}

TEST_F(SpoolTest, PendingBatchIsRepeatedUntilAcknowledged) {
  fill(1200, 0);
  auto spool = open();
  auto first = spool->NextChecks(500);
  ASSERT_THAT(first, Succeeds());
  ASSERT_TRUE(first->has_value());
  // A copy, because the batch is compared with what a later spool object returns.
  const Batch batch = **first;
  EXPECT_THAT(batch.batch_id, FullyMatches("[0-9a-f]{32}"));
  EXPECT_EQ(batch.kind, Kind::kChecks);
  EXPECT_THAT(hexKeys(batch), ElementsAreArray(hexRange(1, 500)));
  ASSERT_EQ(batch.records.size(), 500u);
  EXPECT_THAT(batch.records[0], ::testing::HasSubstr(R"("target":"c1")"));
  EXPECT_THAT(batch.records[499], ::testing::HasSubstr(R"("target":"c500")"));

  // The mark is on disk before the batch is handed out, so it survives a restart.
  close(spool);
  {
    RawStore raw(path_);
    // 0x1f4 is 500, the last key of the batch.
    EXPECT_THAT(raw.meta("pending_checks"), Optional(markJson(batch.batch_id, 0x1f4)));
  }
  spool = open();

  // These three get keys 1201 to 1203. They must not change the pending batch, which was fixed
  // when its mark was written.
  for (int i = 0; i < 3; ++i) {
    ASSERT_THAT(spool->AddCheck(testCheck(2000 + i, Timestamp::Now())), Succeeds());
  }
  auto again = spool->NextChecks(500);
  ASSERT_THAT(again, Succeeds());
  ASSERT_TRUE(again->has_value());
  // Identifier, keys and records must all match, so that a receiver can recognise a resend by its
  // identifier and find the same content under it.
  EXPECT_EQ((*again)->batch_id, batch.batch_id);
  EXPECT_EQ((*again)->keys, batch.keys);
  EXPECT_EQ((*again)->records, batch.records);

  ASSERT_THAT(spool->Ack(**again), Succeeds());
  // 1200 filled + 3 added - 500 acknowledged = 703.
  EXPECT_EQ(spool->Counts().checks, 703);
  auto after = spool->NextChecks(500);
  ASSERT_THAT(after, Succeeds());
  ASSERT_TRUE(after->has_value());
  EXPECT_NE((*after)->batch_id, batch.batch_id);
  // The next batch starts right after the acknowledged keys and gets an identifier of its own.
  EXPECT_THAT(hexKeys(**after), ElementsAreArray(hexRange(501, 1000)));
}

TEST_F(SpoolTest, PruneDuringPendingBatch) {
  Timestamp now = Timestamp::Now();
  // Records 1 to 100 are two days old, so pruning cuts into the front of the first batch, keys 1
  // to 500.
  fill(1200, 0, [&](int64_t i) { return i <= 100 ? now - 2 * kDay : now; });
  auto spool = open();
  auto first = spool->NextChecks(500);
  ASSERT_THAT(first, Succeeds());
  ASSERT_TRUE(first->has_value());

  ASSERT_THAT(spool->PruneOlderThan(kDay), Succeeds());
  EXPECT_EQ(spool->Counts().checks, 1100);
  auto again = spool->NextChecks(500);
  ASSERT_THAT(again, Succeeds());
  ASSERT_TRUE(again->has_value());
  // Pruning shrinks a pending batch but does not end it: the identifier stays, the range still
  // ends at 500, and it is not topped up with key 501.
  EXPECT_EQ((*again)->batch_id, (*first)->batch_id);
  EXPECT_THAT(hexKeys(**again), ElementsAreArray(hexRange(101, 500)));

  // Acknowledging the batch as first handed out (500 keys, 100 of them pruned) removes
  // the 400 still stored, and the count follows what is stored, not the batch size.
  ASSERT_THAT(spool->Ack(**first), Succeeds());
  // 1100 stored less the 400 still present from the batch leaves 700. Subtracting the batch size
  // would give 600.
  EXPECT_EQ(spool->Counts().checks, 700);
  // Acknowledging the same batch twice succeeds and removes nothing more, so a caller may repeat
  // it.
  ASSERT_THAT(spool->Ack(**first), Succeeds());
  EXPECT_EQ(spool->Counts().checks, 700);
  close(spool);
  RawStore raw(path_);
  EXPECT_EQ(raw.rows("checks").size(), 700u);
}

TEST_F(SpoolTest, PruneAgeIsJudgedOnTheSpoolsClock) {
  // Declared before the spool that reads it, so it is destroyed after it. Advancing it later must
  // be seen by the spool already open.
  testing::FakeClock clock;
  const Timestamp now = clock.WallNow();
  // Ages at the start are 25, 24 and 23 hours, oldest first, which is the order in which pruning
  // meets them.
  const Timestamp at[] = {now - kDay - std::chrono::hours(1), now - kDay,
                          now - kDay + std::chrono::hours(1)};
  fill(3, 3, [&](int64_t i) { return at[i - 1]; });
  auto opened = Spool::Open(path_, clock);
  ASSERT_THAT(opened, Succeeds());
  std::unique_ptr<Spool> spool = std::move(*opened);

  struct Step {
    Duration advance;
    int64_t left;  // of each kind
  };
  // The advances add up. The 25-hour record goes at once; one nanosecond takes the 24-hour one
  // over the limit; 59 minutes later the last is 23h59m and 1ns old and stays; one more minute
  // makes it 24h and 1ns, so it goes.
  const Step steps[] = {
      {Duration::zero(), 2},  // exactly a day old is not more than a day
      {std::chrono::nanoseconds(1), 1},
      {std::chrono::minutes(59), 1},
      {std::chrono::minutes(1), 0},
  };
  for (const Step& s : steps) {
    clock.Advance(s.advance);
    SCOPED_TRACE(FormatRFC3339(clock.WallNow()));
    ASSERT_THAT(spool->PruneOlderThan(kDay), Succeeds());
    EXPECT_EQ(spool->Counts().checks, s.left);
    EXPECT_EQ(spool->Counts().events, s.left);
  }
  close(spool);
}

TEST_F(SpoolTest, PruneStopsAtTheFirstRecordThatIsNotOld) {
  struct Case {
    std::string_view name;
    std::string head;
  };
  Timestamp now = Timestamp::Now();
  const std::string recent = checkJson(99, now - std::chrono::hours(23));
  // Apart from the recent record, each head is one whose age cannot be told: no time, a zero time,
  // or text that does not parse. Such a record counts as not old, so it is kept and pruning ends
  // there. The offset case is the same instant as the zero time, so the check has to be on the
  // instant, not on the text.
  const Case kCases[] = {
      {"recent", recent},
      {"no occurred_at", R"({"check_type":"dns","target":"x","status":"ok"})"},
      {"null occurred_at", R"({"occurred_at":null})"},
      {"zero time", R"({"occurred_at":"0001-01-01T00:00:00Z"})"},
      {"zero time with offset", R"({"occurred_at":"0001-01-01T01:00:00+01:00"})"},
      {"not a time", R"({"occurred_at":"yesterday"})"},
      {"not a string", R"({"occurred_at":1700000000})"},
      {"not JSON", "{\"occurred_at\":"},
  };
  const Timestamp old = now - 2 * kDay;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    path_ = dir.file("spool.db");
    auto spool = open();
    close(spool);
    {
      // The inner block closes the raw store before the spool is opened again.
      RawStore raw(path_);
      // Three old records, the one under test, two more old ones behind it.
      std::vector<std::string> checks = {checkJson(1, old), checkJson(2, old),
                                         checkJson(3, old), c.head,
                                         checkJson(5, old), checkJson(6, old)};
      raw.insert("checks", 6, [&](int64_t i) { return checks[size_t(i)]; });
      // An offset other than Z still reads as an old time.
      raw.insert("events", 2, [&](int64_t i) {
        // i is 0 or 1 here, giving 2020-01-01 and 2020-01-02; the pattern has room for a single
        // digit only.
        return fmt::format(R"({{"event_type":"x","occurred_at":"2020-01-0{}T10:00:00+02:00"}})",
                           i + 1);
      });
    }
    spool = open();
    ASSERT_THAT(spool->PruneOlderThan(kDay), Succeeds());
    // Keys 1 to 3 go. The head at key 4 stops the pass, so 5 and 6 stay although they are old.
    EXPECT_EQ(spool->Counts().checks, 3);
    EXPECT_EQ(spool->Counts().events, 0) << "events are pruned on their own";
    close(spool);
    RawStore raw(path_);
    auto rows = raw.rows("checks");
    ASSERT_EQ(rows.size(), 3u);
    // The record that stopped the pass is now the first one and its text is untouched.
    EXPECT_EQ(rows[0].record, c.head);
  }
}

TEST_F(SpoolTest, UnusableMarkIsReplacedAndAGoodOneIsHonoured) {
  struct Case {
    std::string_view name;
    std::string mark;
    bool honoured;
  };
  // A mark is usable only if it is an object with a string batch_id and a last_key in full hex
  // form. The good case also has its members in another order and one unknown member, neither of
  // which may spoil it.
  const Case kCases[] = {
      {"not JSON", "{\"batch_id\":", false},
      {"not an object", R"(["abc","0000000000000003"])", false},
      {"wrong type", R"({"batch_id":7,"last_key":"0000000000000003"})", false},
      {"no last key", R"({"batch_id":"abc"})", false},
      {"last key not in hex form", R"({"batch_id":"abc","last_key":"3"})", false},
      {"no batch id", R"({"last_key":"0000000000000003"})", false},
      {"good", R"({"last_key":"0000000000000003","batch_id":"abc","extra":1})", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    path_ = dir.file("spool.db");
    fill(10, 0);
    // The temporary RawStore is destroyed at the end of this statement, so the file is free again
    // before open().
    RawStore(path_).putMeta("pending_checks", c.mark);

    auto spool = open();
    // Asks for 5 of the 10 records so that the outcomes differ: a usable mark limits the batch to
    // its own range, keys 1 to 3, and an unusable one gives a new batch of keys 1 to 5.
    auto batch = spool->NextChecks(5);
    ASSERT_THAT(batch, Succeeds());
    ASSERT_TRUE(batch->has_value());
    close(spool);
    RawStore raw(path_);
    if (c.honoured) {
      EXPECT_EQ((*batch)->batch_id, "abc");
      EXPECT_THAT(hexKeys(**batch), ElementsAreArray(hexRange(1, 3)));
      // The mark must stay as it was, unknown member included; repeating a batch does not rewrite
      // it.
      EXPECT_THAT(raw.meta("pending_checks"), Optional(c.mark));
    } else {
      EXPECT_THAT((*batch)->batch_id, FullyMatches("[0-9a-f]{32}"));
      EXPECT_THAT(hexKeys(**batch), ElementsAreArray(hexRange(1, 5)));
      EXPECT_THAT(raw.meta("pending_checks"), Optional(markJson((*batch)->batch_id, 5)));
    }
  }
}

// All records of a pending batch removed before its acknowledgement: the stale mark must
// neither block the kind for good nor lend its identifier to records it never covered.
TEST_F(SpoolTest, StaleMarkGivesWayToANewBatch) {
  Timestamp now = Timestamp::Now();
  // Records 1 to 500 are old and make up exactly the first batch, so pruning leaves nothing of it,
  // while 501 to 600 remain.
  fill(600, 0, [&](int64_t i) { return i <= 500 ? now - 2 * kDay : now; });
  auto spool = open();
  auto old_batch = spool->NextChecks(500);
  ASSERT_THAT(old_batch, Succeeds());
  ASSERT_TRUE(old_batch->has_value());
  ASSERT_THAT(spool->PruneOlderThan(kDay), Succeeds());

  auto fresh = spool->NextChecks(500);
  ASSERT_THAT(fresh, Succeeds());
  ASSERT_TRUE(fresh->has_value());
  EXPECT_NE((*fresh)->batch_id, (*old_batch)->batch_id);
  EXPECT_THAT(hexKeys(**fresh), ElementsAreArray(hexRange(501, 600)));

  // A late acknowledgement of the old batch must not release the new one.
  ASSERT_THAT(spool->Ack(**old_batch), Succeeds());
  auto still = spool->NextChecks(500);
  ASSERT_THAT(still, Succeeds());
  ASSERT_TRUE(still->has_value());
  EXPECT_EQ((*still)->batch_id, (*fresh)->batch_id);

  // Removes the last 100 records and, because the identifier matches the mark, the mark as well.
  ASSERT_THAT(spool->Ack(**still), Succeeds());
  EXPECT_EQ(spool->Counts().checks, 0);
  close(spool);
  RawStore raw(path_);
  EXPECT_EQ(raw.meta("pending_checks"), std::nullopt);
}

TEST_F(SpoolTest, StaleMarkOnAnEmptyKindWaitsForTheNextRecord) {
  // A time in 2020, far more than a day ago, so all five records are pruned and the mark outlives
  // them.
  fill(5, 0, [](int64_t) { return Timestamp::FromUnix(1'600'000'000, 0); });
  auto spool = open();
  auto old_batch = spool->NextChecks(500);
  ASSERT_THAT(old_batch, Succeeds());
  ASSERT_TRUE(old_batch->has_value());
  ASSERT_THAT(spool->PruneOlderThan(kDay), Succeeds());

  // With no record left there is nothing to form a new batch from, so the call succeeds without
  // one despite the old mark.
  auto none = spool->NextChecks(500);
  ASSERT_THAT(none, Succeeds());
  EXPECT_FALSE(none->has_value());

  ASSERT_THAT(spool->AddCheck(testCheck(6, Timestamp::Now())), Succeeds());
  auto fresh = spool->NextChecks(500);
  ASSERT_THAT(fresh, Succeeds());
  ASSERT_TRUE(fresh->has_value());
  EXPECT_NE((*fresh)->batch_id, (*old_batch)->batch_id);
  // The new record gets key 6, beyond the stale mark's last key of 5, and so must go out under a
  // new identifier.
  EXPECT_THAT(hexKeys(**fresh), ElementsAre("0000000000000006"));
}

// Reusing a key could make an acknowledgement of an earlier batch point at a newer record, so
// numbering goes on even when the table is empty and the file has been reopened.
TEST_F(SpoolTest, KeysKeepGrowingAfterEverythingWasDeleted) {
  auto spool = open();
  for (int i = 1; i <= 3; ++i) {
    ASSERT_THAT(spool->AddCheck(testCheck(i, Timestamp::Now())), Succeeds());
  }
  auto batch = spool->NextChecks(500);
  ASSERT_THAT(batch, Succeeds());
  ASSERT_TRUE(batch->has_value());
  ASSERT_THAT(spool->Ack(**batch), Succeeds());
  close(spool);

  spool = open();
  EXPECT_EQ(spool->Counts().checks, 0);
  ASSERT_THAT(spool->AddCheck(testCheck(4, Timestamp::Now())), Succeeds());
  auto next = spool->NextChecks(500);
  ASSERT_THAT(next, Succeeds());
  ASSERT_TRUE(next->has_value());
  EXPECT_THAT(hexKeys(**next), ElementsAre("0000000000000004"));
}

TEST_F(SpoolTest, UnencodableRecordIsNotStored) {
  auto spool = open();
  auto rec = testCheck(1, Timestamp::Now());
  // JSON has no way to write NaN, which makes this record impossible to encode.
  rec.latency_ms = std::numeric_limits<double>::quiet_NaN();
  // The expected message is taken from the encoder itself, so the test checks that AddCheck passes
  // the error on unchanged without fixing its wording here.
  auto encoded = protocol::ToJson(rec);
  ASSERT_FALSE(encoded.has_value());
  EXPECT_THAT(spool->AddCheck(rec), FailsWithText(encoded.error().Text()));
  EXPECT_EQ(spool->Counts().checks, 0);
  auto batch = spool->NextChecks(500);
  ASSERT_THAT(batch, Succeeds());
  EXPECT_FALSE(batch->has_value());
}

// A backlog that has been sent must not keep the file at its peak size.
TEST_F(SpoolTest, DrainedBacklogGivesItsSpaceBack) {
  fillSame(20'000, 2'000);
  // Measured with the store closed, before anything is drained.
  const auto peak = std::filesystem::file_size(path_);
  auto spool = open();
  // Drains 2,000 events in 4 batches and 20,000 checks in 40; the call that then returns no batch
  // ends each inner loop.
  for (bool events : {true, false}) {
    for (;;) {
      auto batch = events ? spool->NextEvents(500) : spool->NextChecks(500);
      ASSERT_THAT(batch, Succeeds());
      if (!batch->has_value()) break;
      ASSERT_THAT(spool->Ack(**batch), Succeeds());
    }
  }
  // Still open: the space comes back while the agent runs, not only at a restart.
  auto size = std::filesystem::file_size(path_);
  // The overload with an error code does not throw when the log is absent; a missing log counts as
  // zero bytes.
  std::error_code no_wal;
  auto wal = std::filesystem::file_size(path_ + "-wal", no_wal);
  if (no_wal) wal = 0;
  // The log is added in, so that space merely moved from the file into the log does not pass as
  // given back.
  EXPECT_LT(size + wal, peak / 10) << "peak " << peak << ", file " << size << ", wal " << wal;
}

TEST_F(SpoolTest, OpenFailures) {
  {
    // Open does not create missing parent directories.
    auto spool = Spool::Open(dir_.file("missing/spool.db"));
    EXPECT_THAT(spool, FailsWith(ErrNotExist));
    ASSERT_FALSE(spool.has_value());
    EXPECT_THAT(spool.error().Text(), ::testing::StartsWith("open spool: "));
  }
  {
    // The temporary stream is closed at the end of the statement, so the text is on file before
    // Open reads it.
    std::ofstream(path_) << std::string(4096, 'x');
    EXPECT_THAT(Spool::Open(path_), FailsWithText("open spool: file is not a database"));
  }
}

// Damage is told apart from every other reason not to open, because only a damaged file
// is set aside; a file that is merely out of reach or held must never be moved.
TEST_F(SpoolTest, DamagedFilesAreToldApartAndSetAside) {
  // Opening for both reading and writing keeps the existing content; a plain ofstream would
  // truncate the file. With 4096-byte pages, offset 4096 is the second page and 2 * 4096 the
  // third.
  auto garble = [](const std::string& path, std::streamoff at) {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(at);
    f << std::string(4096, '\x5a');
  };
  struct Case {
    std::string_view name;
    std::function<void(const std::string&)> harm;
    bool damaged;
  };
  const Case kCases[] = {
      {"not a store", [](const std::string& p) { std::ofstream(p) << std::string(4096, 'x'); },
       true},
      {"a table's page overwritten", [&](const std::string& p) { garble(p, 2 * 4096); }, true},
      {"the page map overwritten", [&](const std::string& p) { garble(p, 4096); }, true},
      {"cut short",
       [](const std::string& p) {
         // The extra 100 bytes make the cut fall inside a page instead of on a page boundary.
         std::filesystem::resize_file(p, std::filesystem::file_size(p) / 2 + 100);
       },
       true},
      {"a directory in its place",
       [](const std::string& p) {
         std::filesystem::remove(p);
         std::filesystem::create_directory(p);
       },
       false},
      {"its directory gone",
       [](const std::string& p) {
         // Removes "sub" and not the scratch directory itself, which is why the spool lives one
         // level down in this test.
         std::filesystem::remove_all(std::filesystem::path(p).parent_path());
       },
       false},
  };
  const Timestamp now = Timestamp::FromUnix(1'797'398'844, 0);  // 2026-12-16T05:27:24Z
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const std::string path = dir.file("sub/spool.db");
    std::filesystem::create_directory(dir.file("sub"));
    {
      auto spool = Spool::Open(path);
      ASSERT_THAT(spool, Succeeds());
      // Enough records for the file to have several pages, so there is something to overwrite or
      // cut off.
      for (int i = 1; i <= 300; ++i) ASSERT_THAT((*spool)->AddCheck(testCheck(i, now)), Succeeds());
      ASSERT_THAT((*spool)->Close(), Succeeds());
    }
    c.harm(path);
    auto opened = Spool::Open(path);
    ASSERT_FALSE(opened.has_value());
    EXPECT_THAT(opened.error().Text(), ::testing::StartsWith("open spool: "));
    EXPECT_EQ(Spool::IsDamaged(opened.error()), c.damaged) << opened.error().Text();
    // The other failures end here, since setting aside is meant for damaged files alone.
    if (!c.damaged) continue;

    auto aside = Spool::SetAside(path, now);
    ASSERT_THAT(aside, Succeeds());
    EXPECT_EQ(*aside, path + ".damaged-20261216T052724Z");
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_TRUE(std::filesystem::exists(*aside));
    // The path is free again, so opening it creates an empty spool.
    auto fresh = Spool::Open(path);
    ASSERT_THAT(fresh, Succeeds());
    EXPECT_EQ((*fresh)->Counts().checks, 0);
  }
}

// A write-ahead log goes with its file, or its commits would be replayed into the fresh
// one; a second setting aside within the same second does not overwrite the first.
TEST_F(SpoolTest, SetAsideTakesTheLogAlongAndNeverOverwrites) {
  // The half second checks that the stamp in the name is cut to whole seconds.
  const Timestamp now = Timestamp::FromUnix(1'797'398'844, 500'000'000);
  const std::string stamp = path_ + ".damaged-20261216T052724Z";
  // Plain text is enough here: SetAside renames whatever is at the path and does not need a valid
  // store.
  std::ofstream(path_) << "first";
  std::ofstream(path_ + "-wal") << "first log";
  ASSERT_THAT(Spool::SetAside(path_, now), ::testing::Optional(stamp));
  std::ofstream(path_) << "second";
  // The same time gives the same stamp, so the name already taken is extended with "-2".
  ASSERT_THAT(Spool::SetAside(path_, now), ::testing::Optional(stamp + "-2"));
  std::ifstream first(stamp), first_log(stamp + "-wal"), second(stamp + "-2");
  std::string a, b, c;
  std::getline(first, a);
  std::getline(first_log, b);
  std::getline(second, c);
  EXPECT_EQ(a, "first");
  EXPECT_EQ(b, "first log");
  EXPECT_EQ(c, "second");
  EXPECT_FALSE(std::filesystem::exists(path_ + "-wal"));
  // The second file had no log, so none may appear beside it, and the first log must not end up
  // there.
  EXPECT_FALSE(std::filesystem::exists(stamp + "-2-wal"));
}

TEST_F(SpoolTest, UseAfterClose) {
  auto spool = open();
  ASSERT_THAT(spool->Close(), Succeeds());
  // Closing twice is allowed; the other calls report that the spool is closed.
  EXPECT_THAT(spool->Close(), Succeeds());
  EXPECT_THAT(spool->AddCheck(testCheck(1, Timestamp::Now())), FailsWithText("spool is closed"));
  EXPECT_THAT(spool->NextEvents(500), FailsWithText("spool is closed"));
  // Even an acknowledgement without keys, which would have nothing to remove, is refused.
  EXPECT_THAT(spool->Ack(Batch{.batch_id = "x", .keys = {}, .records = {}}),
              FailsWithText("spool is closed"));
  EXPECT_THAT(spool->PruneOlderThan(kDay), FailsWithText("spool is closed"));
}

TEST(BatchIdTest, RandomOrTimeBased) {
  std::string a = internal::newBatchID();
  EXPECT_THAT(a, FullyMatches("[0-9a-f]{32}"));
  EXPECT_NE(a, internal::newBatchID());

  // Stands in for a random source that fails, which forces the time-based form of the identifier.
  auto failing = [](std::span<uint8_t>) -> Expected<void> {
    return Unexpected(Error("no entropy"));
  };
  Timestamp before = Timestamp::Now();
  std::string fallback = internal::newBatchID(failing);
  ASSERT_THAT(fallback, FullyMatches("batch-[0-9]+"));
  // Skips the 6 characters of "batch-"; the rest is a count of nanoseconds since the Unix epoch
  // and cannot be earlier than the time read just before.
  int64_t nanos = std::stoll(fallback.substr(6));
  EXPECT_GE(nanos, before.UnixSeconds() * 1'000'000'000 + before.Nanos());
}

// Adders, the uploader and the pruner at once, as in the running agent. Whatever the
// interleaving: no record goes out under two batch identifiers or changed, every record
// goes out or is pruned, and the counts end equal to what is stored.
TEST_F(SpoolTest, ConcurrentUse) {
  // 3 adders with 60 records each give numbers 0 to 179. Multiples of 4 are events (45) and the
  // others checks (135); multiples of 5 are old (36).
  constexpr int kAdders = 3;
  constexpr int kPerAdder = 60;
  auto spool = open();
  std::atomic<int> adders_left{kAdders};
  std::vector<std::jthread> threads;
  Timestamp now = Timestamp::Now();
  for (int a = 0; a < kAdders; ++a) {
    // `a` is captured by value because the loop changes it while the threads run; the rest is
    // shared by reference.
    threads.emplace_back([&, a] {
      for (int i = 0; i < kPerAdder; ++i) {
        int64_t n = a * kPerAdder + i;
        // Every fifth record is old, so the pruner has something to take.
        Timestamp at = n % 5 == 0 ? now - 2 * kDay : now;
        Expected<void> added =
            (n % 4 == 0) ? spool->AddEvent(testEvent(n, at)) : spool->AddCheck(testCheck(n, at));
        EXPECT_THAT(added, Succeeds());
      }
      // Counted down only after the adder's last record is in, so zero means that no more records
      // will arrive.
      --adders_left;
    });
  }
  std::atomic<bool> stop{false};
  threads.emplace_back([&] {
    while (!stop) {
      EXPECT_THAT(spool->PruneOlderThan(kDay), Succeeds());
      (void)spool->Counts();  // read beside the writers, for ThreadSanitizer
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });

  // Used by the main thread alone, so it needs no lock.
  std::map<std::string, std::string> batch_of;  // record -> batch identifier
  auto drain = [&](bool events) {
    auto batch = events ? spool->NextEvents(20) : spool->NextChecks(20);
    EXPECT_THAT(batch, Succeeds());
    if (!batch || !batch->has_value()) return false;
    for (const auto& record : (*batch)->records) {
      // emplace keeps the first identifier seen for a record. Meeting the record again is accepted
      // only under that same identifier.
      auto [it, inserted] = batch_of.emplace(record, (*batch)->batch_id);
      EXPECT_TRUE(inserted || it->second == (*batch)->batch_id) << record;
    }
    EXPECT_THAT(spool->Ack(**batch), Succeeds());
    return true;
  };
  for (;;) {
    // Read before draining, not after. Otherwise a record added between an empty drain and the
    // read could be left behind when the loop ends.
    bool finished = adders_left == 0;
    bool any = drain(true);
    // The call comes first in the expression so that it is not skipped when the events already
    // gave a batch.
    any = drain(false) || any;
    if (finished && !any) break;
  }
  // The flag has to be set before clear(), which joins the threads; the pruner would otherwise
  // loop on and the join would never return.
  stop = true;
  threads.clear();

  EXPECT_EQ(spool->Counts().checks, 0);
  EXPECT_EQ(spool->Counts().events, 0);
  // Every record that went out is one that was added, unchanged; the ones that did not go
  // out are the old ones the pruner took.
  std::set<std::string> added;
  // Rebuilds each record's text from its number and the shared `now`, by the same rules the adders
  // used.
  for (int64_t n = 0; n < kAdders * kPerAdder; ++n) {
    Timestamp at = n % 5 == 0 ? now - 2 * kDay : now;
    std::string text = n % 4 == 0 ? eventJson(n, at) : checkJson(n, at);
    if (!batch_of.contains(text)) {
      // Only an old record may be missing. An old one may also have gone out, if the uploader
      // reached it before the pruner.
      EXPECT_EQ(n % 5, 0) << "record " << n << " was lost";
    }
    added.insert(std::move(text));
  }
  for (const auto& [record, id] : batch_of) EXPECT_TRUE(added.contains(record)) << record;
  close(spool);
  RawStore raw(path_);
  EXPECT_TRUE(raw.rows("checks").empty());
  EXPECT_TRUE(raw.rows("events").empty());
}

}  // namespace
}  // namespace corvane::spool
