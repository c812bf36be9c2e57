// What takes more than one process, or POSIX file modes: the file's permissions, the lock
// between two agents, and a writer killed at random moments.
#include "base/env.h"
#include "spool/internal/keys.h"
#include "spool/spool.h"
#include "spool/spool_test_util.h"
#include "testing/error_matchers.h"
#include "testing/raw_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace corvane::spool {
namespace {

using ::corvane::testing::Succeeds;

TEST(SpoolPosixTest, FilesAreTheOwnersOnly) {
  ScratchDir dir;
  std::string path = dir.file("spool.db");
  umask(022);
  auto spool = Spool::Open(path);
  ASSERT_THAT(spool, Succeeds());
  ASSERT_THAT((*spool)->AddCheck(testCheck(1, Timestamp::Now())), Succeeds());
  for (const std::string& name : {path, path + "-wal"}) {
    SCOPED_TRACE(name);
    struct stat st {};
    ASSERT_EQ(stat(name.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600);
  }
}

// The store would follow a link or wait on a FIFO, and whoever may write the file may
// write the records the agent sends: all of these are refused, and none counts as damage.
TEST(SpoolPosixTest, FilesNotPlainAndPrivateAreRefused) {
  struct Case {
    std::string_view name;
    std::string_view file;  // planted as this name beside spool.db
    std::function<void(const std::string&)> plant;
  };
  const Case kCases[] = {
      {"a link", "spool.db",
       [](const std::string& p) { ASSERT_EQ(symlink((p + ".real").c_str(), p.c_str()), 0); }},
      {"a FIFO", "spool.db", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }},
      {"writable by others", "spool.db",
       [](const std::string& p) {
         ASSERT_THAT(Spool::Open(p), Succeeds());
         ASSERT_EQ(chmod(p.c_str(), 0666), 0);
       }},
      {"a log that is a link", "spool.db-wal",
       [](const std::string& p) { ASSERT_EQ(symlink("/dev/null", p.c_str()), 0); }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const std::string path = dir.file("spool.db");
    c.plant(dir.file(c.file));
    auto spool = Spool::Open(path);
    ASSERT_FALSE(spool.has_value());
    EXPECT_THAT(spool.error().Text(),
                ::testing::StartsWith("open spool: open " + dir.file(c.file)));
    EXPECT_FALSE(Spool::IsDamaged(spool.error()));
  }
}

// A second process on the same file waits for the lock, then gives up; a generous lower
// bound shows that it did wait.
TEST(SpoolPosixTest, SecondProcessWaitsForTheLockThenFails) {
  ScratchDir dir;
  const std::string path = dir.file("spool.db");
  ASSERT_THAT(Spool::Open(path), Succeeds());

  // The child is forked before this process opens the file: SQLite's per-process lock
  // bookkeeping must not be inherited across fork.
  int go[2], result[2];
  ASSERT_EQ(pipe(go), 0);
  ASSERT_EQ(pipe(result), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    char c;
    if (read(go[0], &c, 1) != 1) _exit(2);
    auto started = std::chrono::steady_clock::now();
    auto second = Spool::Open(path);
    auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);
    // A held file is never taken for a damaged one: that one would be moved aside.
    std::string report =
        fmt::format("{} {} {} {}", waited.count(), second ? 0 : int(IsTimeout(second.error())),
                    second ? 0 : int(Spool::IsDamaged(second.error())),
                    second ? std::string("opened") : second.error().Text());
    if (write(result[1], report.data(), report.size()) < 0) _exit(2);
    _exit(second ? 1 : 0);
  }
  ::close(go[0]);
  ::close(result[1]);
  auto spool = Spool::Open(path);
  ASSERT_THAT(spool, Succeeds());
  ASSERT_EQ(write(go[1], "g", 1), 1);
  std::string report;
  char buf[256];
  for (ssize_t n; (n = read(result[0], buf, sizeof buf)) > 0;) report.append(buf, size_t(n));
  int status = 0;
  waitpid(pid, &status, 0);
  ::close(go[1]);
  ::close(result[0]);

  std::istringstream in(report);
  int64_t waited_ms = 0;
  int timeout = 0;
  int damaged = 0;
  std::string text;
  in >> waited_ms >> timeout >> damaged >> std::ws;
  std::getline(in, text);
  EXPECT_EQ(text, "open spool: database is locked");
  EXPECT_EQ(timeout, 1) << "the lock wait reads as a time-out";
  EXPECT_EQ(damaged, 0);
  EXPECT_GE(waited_ms, 4000) << "failed without waiting";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  // Released at close: the next opener gets in at once.
  ASSERT_THAT((*spool)->Close(), Succeeds());
  EXPECT_THAT(Spool::Open(path), Succeeds());
}

constexpr int kKills = 40;
constexpr int kMaxRunMillis = 250;
const Timestamp kAt = Timestamp::FromUnix(1'781'000'000, 250'000'000);

// An index into per-kind arrays.
enum KindIndex { kChecks = 0, kEvents = 1 };
constexpr std::string_view kKindNames[] = {"checks", "events"};

std::string recordJson(KindIndex kind, int64_t id) {
  return kind == kChecks ? checkJson(id, kAt) : eventJson(id, kAt);
}

// The record's number, from the target of a check or the "n" of an event; -1 when the
// text does not read as such a record.
int64_t recordId(KindIndex kind, std::string_view text) {
  if (kind == kChecks) {
    auto rec = protocol::ParseJson<protocol::CheckRecord>(text);
    if (!rec || rec->target.size() < 2) return -1;
    return std::strtoll(rec->target.c_str() + 1, nullptr, 10);
  }
  auto rec = protocol::ParseJson<protocol::EventRecord>(text);
  if (!rec || !rec->metadata || !rec->metadata->contains("n")) return -1;
  return std::strtoll(rec->metadata->at("n").c_str(), nullptr, 10);
}

// A writer killed at random moments: whatever it had been told was committed is still
// there, unchanged, after every kill, nothing it had acknowledged comes back, no record is
// handed out under two batch identifiers, and keys keep growing.

// The child: adds records and hands out and acknowledges batches until it is killed,
// reporting each step on `fd` only after the spool has returned from it.
//   C id | V id                   a check | an event was added
//   B kind batch key:id ...       a batch was handed out
//   A kind batch                  that batch was acknowledged
[[noreturn]] void runChild(const std::string& path, int fd, int64_t next_id, uint64_t seed) {
  auto say = [fd](const std::string& line) {
    for (size_t done = 0; done < line.size();) {
      ssize_t n = write(fd, line.data() + done, line.size() - done);
      if (n <= 0) _exit(4);
      done += size_t(n);
    }
  };
  auto fail = [&](std::string_view what, const Error& err) {
    say(fmt::format("E {}: {}\n", what, err.Text()));
    _exit(3);
  };
  std::mt19937_64 rng(seed);
  auto spool = Spool::Open(path);
  if (!spool) fail("open", spool.error());
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    auto roll = rng() % 100;
    if (roll < 80) {
      if (auto ok = (*spool)->AddCheck(testCheck(next_id, kAt)); !ok) fail("add", ok.error());
      say(fmt::format("C {}\n", next_id++));
    } else if (roll < 90) {
      if (auto ok = (*spool)->AddEvent(testEvent(next_id, kAt)); !ok) fail("add", ok.error());
      say(fmt::format("V {}\n", next_id++));
    } else {
      KindIndex kind = roll < 96 ? kChecks : kEvents;
      auto batch = kind == kChecks ? (*spool)->NextChecks(40) : (*spool)->NextEvents(40);
      if (!batch) fail("next", batch.error());
      if (!batch->has_value()) continue;
      std::string line = fmt::format("B {} {}", int(kind), (*batch)->batch_id);
      for (size_t i = 0; i < (*batch)->keys.size(); ++i) {
        line += fmt::format(" {}:{}", internal::keyHex((*batch)->keys[i]),
                            recordId(kind, (*batch)->records[i]));
      }
      say(line + "\n");
      // Some batches stay pending across the kill, as after a failed upload.
      if (rng() % 3 == 0) continue;
      if (auto ok = (*spool)->Ack(**batch); !ok) fail("ack", ok.error());
      say(fmt::format("A {} {}\n", int(kind), (*batch)->batch_id));
    }
  }
  _exit(0);
}

struct Round {
  std::vector<std::string> lines;  // complete lines only
  int status = 0;
};

// Lets the child run for `run_for`, kills it and collects what it reported.
Round runAndKill(const std::string& path, int64_t next_id, uint64_t seed,
                 std::chrono::milliseconds run_for) {
  int fds[2];
  if (pipe(fds) != 0) std::abort();
  pid_t pid = fork();
  if (pid < 0) std::abort();
  if (pid == 0) {
    ::close(fds[0]);
    runChild(path, fds[1], next_id, seed);
  }
  ::close(fds[1]);
  std::string out;
  char buf[65536];
  auto kill_at = std::chrono::steady_clock::now() + run_for;
  bool killed = false;
  for (;;) {
    int timeout = -1;
    if (!killed) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          kill_at - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        kill(pid, SIGKILL);
        killed = true;
      } else {
        timeout = int(left.count());
      }
    }
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, timeout) <= 0) continue;
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;  // the child is gone
    out.append(buf, size_t(n));
  }
  ::close(fds[0]);
  Round round;
  waitpid(pid, &round.status, 0);
  // A line cut off by the kill was never finished, so it reports nothing.
  std::istringstream in(out.substr(0, out.rfind('\n') + 1));
  for (std::string line; std::getline(in, line);) round.lines.push_back(line);
  return round;
}

// What the parent knows of one kind of record across all rounds.
struct Known {
  std::set<int64_t> committed;                      // ids the child reported added
  std::map<std::string, std::string> batch_of_key;  // key -> batch identifier
  std::map<int64_t, std::string> key_of_id;         // from the batches
  std::set<std::string> acked_keys;                 // keys of acknowledged batches
  int64_t max_seq = 0;                              // highest key ever seen
};

TEST(SpoolPosixTest, KilledWriterLosesNothingCommitted) {
  uint64_t seed = std::random_device{}();
  if (auto fixed = GetEnv("CORVANE_SPOOL_CRASH_SEED")) seed = std::stoull(*fixed);
  std::printf("crash test seed %llu (replay with CORVANE_SPOOL_CRASH_SEED=%llu)\n",
              static_cast<unsigned long long>(seed), static_cast<unsigned long long>(seed));
  std::fflush(stdout);
  SCOPED_TRACE(fmt::format("seed {}", seed));
  std::mt19937_64 rng(seed);

  ScratchDir dir;
  const std::string path = dir.file("spool.db");
  Known known[2];
  int64_t next_id = 1;
  int64_t total_committed = 0;

  for (int kill_no = 0; kill_no < kKills; ++kill_no) {
    SCOPED_TRACE(fmt::format("kill {}", kill_no));
    auto run_for = std::chrono::milliseconds(rng() % kMaxRunMillis);
    Round round = runAndKill(path, next_id, rng(), run_for);
    ASSERT_TRUE(WIFSIGNALED(round.status) && WTERMSIG(round.status) == SIGKILL)
        << (round.lines.empty() ? "no output" : round.lines.back());

    const int64_t first_id = next_id;
    const int64_t max_seq_before[2] = {known[kChecks].max_seq, known[kEvents].max_seq};
    int64_t in_flight = next_id;                 // the add that may have committed unreported
    std::vector<std::string> keys_in_flight[2];  // of a batch handed out and not yet acked
    for (const std::string& line : round.lines) {
      std::istringstream in(line);
      char op;
      in >> op;
      if (op == 'C' || op == 'V') {
        int64_t id;
        in >> id;
        known[op == 'C' ? kChecks : kEvents].committed.insert(id);
        in_flight = id + 1;
        ++total_committed;
      } else if (op == 'B') {
        int kind;
        std::string batch_id, pair;
        in >> kind >> batch_id;
        Known& k = known[kind];
        keys_in_flight[kind].clear();
        while (in >> pair) {
          std::string key = pair.substr(0, 16);
          int64_t id = std::stoll(pair.substr(17));
          auto [it, inserted] = k.batch_of_key.emplace(key, batch_id);
          EXPECT_EQ(it->second, batch_id) << "key " << key << " under two batch identifiers";
          k.key_of_id[id] = key;
          k.max_seq = std::max<int64_t>(k.max_seq, int64_t(*internal::parseKeyHex(key)));
          keys_in_flight[kind].push_back(key);
        }
      } else if (op == 'A') {
        int kind;
        in >> kind;
        for (auto& key : keys_in_flight[kind]) known[kind].acked_keys.insert(key);
        keys_in_flight[kind].clear();
      } else {
        FAIL() << "unexpected report: " << line;
      }
    }

    // The spool must open after every kill, with counts that match its tables.
    RecordCounts counts;
    {
      auto spool = Spool::Open(path);
      ASSERT_THAT(spool, Succeeds());
      counts = (*spool)->Counts();
      ASSERT_THAT((*spool)->Close(), Succeeds());
    }
    ::corvane::testing::RawStore raw(path);
    for (KindIndex kind : {kChecks, kEvents}) {
      SCOPED_TRACE(kKindNames[kind]);
      Known& k = known[kind];
      auto rows = raw.rows(kKindNames[kind]);
      EXPECT_EQ(int64_t(rows.size()), kind == kChecks ? counts.checks : counts.events);

      std::set<int64_t> present;
      int64_t last_id = 0, max_seq = 0;
      for (const auto& row : rows) {
        int64_t id = recordId(kind, row.record);
        EXPECT_EQ(row.record, recordJson(kind, id)) << "record changed";
        EXPECT_TRUE(k.committed.contains(id) || id == in_flight) << "record " << id;
        EXPECT_GT(id, last_id) << "keys out of order";
        if (id >= first_id) {
          EXPECT_GT(row.seq, max_seq_before[kind]) << "key reused for record " << id;
        }
        std::string key = fmt::format("{:016x}", row.seq);
        EXPECT_FALSE(k.acked_keys.contains(key)) << "acknowledged record " << id << " is back";
        last_id = id;
        max_seq = std::max(max_seq, row.seq);
        present.insert(id);
      }
      std::set<std::string> may_be_gone(keys_in_flight[kind].begin(), keys_in_flight[kind].end());
      may_be_gone.insert(k.acked_keys.begin(), k.acked_keys.end());
      for (int64_t id : k.committed) {
        if (present.contains(id)) continue;
        auto key = k.key_of_id.find(id);
        EXPECT_TRUE(key != k.key_of_id.end() && may_be_gone.contains(key->second))
            << "committed record " << id << " is missing";
      }
      // Whatever an unreported acknowledgement removed is gone for good from now on.
      for (auto& key : keys_in_flight[kind]) {
        if (!std::any_of(rows.begin(), rows.end(),
                         [&](const auto& row) { return fmt::format("{:016x}", row.seq) == key; })) {
          k.acked_keys.insert(key);
        }
      }
      k.max_seq = std::max(k.max_seq, max_seq);
      if (present.contains(in_flight)) k.committed.insert(in_flight);
    }
    if (::testing::Test::HasFailure()) return;
    next_id = in_flight + 1;
  }
  // Not a test of speed: only that the kills did not all land before any work was done.
  EXPECT_GT(total_committed, 0);
  std::printf("%lld records committed across %d kills\n", static_cast<long long>(total_committed),
              kKills);
}

}  // namespace
}  // namespace corvane::spool
