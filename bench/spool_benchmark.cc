// What the spool's durability costs on this machine's disk. Every add is a commit that
// waits for one flush, so the raw rate of one fdatasync per small write on the same disk,
// measured in the same run, is the ceiling to read the add rates against.
//
// Files go to $CORVANE_BENCH_DIR when set (to measure a particular disk), else to the
// system's temporary directory.
#include "spool/spool.h"
#include "spool/spool_test_util.h"
#include "testing/raw_store.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

namespace corvane::spool {
namespace {

class BenchDir {
 public:
  BenchDir() {
    const char* base = std::getenv("CORVANE_BENCH_DIR");
    std::string tmpl =
        (base != nullptr ? std::filesystem::path(base) : std::filesystem::temp_directory_path()) /
        "spool-bench-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~BenchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

std::unique_ptr<Spool> openOrDie(const std::string& path) {
  auto spool = Spool::Open(path);
  if (!spool) {
    std::fprintf(stderr, "%s\n", spool.error().Text().c_str());
    std::abort();
  }
  return std::move(*spool);
}

// A closed spool file holding `checks` and `events` records, written in one transaction.
void fillFile(const std::string& path, int64_t checks, int64_t events) {
  openOrDie(path)->Close().value();
  ::corvane::testing::RawStore raw(path);
  Timestamp now = Timestamp::Now();
  raw.insertCopies("checks", checks, checkJson(1, now));
  raw.insertCopies("events", events, eventJson(1, now));
}

int64_t fileSize(const std::string& path) {
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  return ec ? 0 : int64_t(size);
}

void BM_RawFdatasyncPerWrite(benchmark::State& state) {
  BenchDir dir;
  std::string path = dir.file("raw");
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) std::abort();
  std::string record = checkJson(1, Timestamp::Now());
  for (auto _ : state) {
    if (write(fd, record.data(), record.size()) != ssize_t(record.size())) std::abort();
    if (fdatasync(fd) != 0) std::abort();
  }
  close(fd);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawFdatasyncPerWrite)->MinTime(2)->UseRealTime();

// Durable adds into an empty spool, and into one at its check cap, where every add also
// deletes the oldest record.
void BM_AddCheck(benchmark::State& state) {
  BenchDir dir;
  std::string path = dir.file("spool.db");
  bool full = state.range(0) != 0;
  if (full) fillFile(path, kMaxChecks, 0);
  auto spool = openOrDie(path);
  Timestamp now = Timestamp::Now();
  int64_t i = 0;
  for (auto _ : state) {
    if (!spool->AddCheck(testCheck(++i, now))) std::abort();
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["checks_after"] = double(spool->Counts().checks);
}
BENCHMARK(BM_AddCheck)->ArgName("full")->Arg(0)->Arg(1)->MinTime(2)->UseRealTime();

// One upload turn: hand out 500 records, acknowledge them.
void BM_BatchCycle(benchmark::State& state) {
  BenchDir dir;
  std::string path = dir.file("spool.db");
  fillFile(path, kMaxChecks, 0);
  auto spool = openOrDie(path);
  for (auto _ : state) {
    auto batch = spool->NextChecks(500);
    if (!batch || !batch->has_value() || !spool->Ack(**batch)) std::abort();
  }
  state.SetItemsProcessed(state.iterations() * 500);
}
BENCHMARK(BM_BatchCycle)->Iterations(150)->UseRealTime()->Unit(benchmark::kMillisecond);

// Open of a spool at both caps: counting the tables is the part that grows with them.
void BM_OpenFull(benchmark::State& state) {
  BenchDir dir;
  std::string path = dir.file("spool.db");
  fillFile(path, kMaxChecks, kMaxEvents);
  RecordCounts counts;
  for (auto _ : state) {
    auto spool = openOrDie(path);
    counts = spool->Counts();
    if (!spool->Close()) std::abort();
  }
  state.counters["checks"] = double(counts.checks);
  state.counters["events"] = double(counts.events);
}
BENCHMARK(BM_OpenFull)->Iterations(20)->UseRealTime()->Unit(benchmark::kMillisecond);

// The file at both caps, and after the upload task has drained all of it: the space of a
// backlog must come back.
void BM_FileSizeFullAndDrained(benchmark::State& state) {
  for (auto _ : state) {
    BenchDir dir;
    std::string path = dir.file("spool.db");
    fillFile(path, kMaxChecks, kMaxEvents);
    state.counters["full_bytes"] = double(fileSize(path));
    auto spool = openOrDie(path);
    for (bool events : {true, false}) {
      for (;;) {
        auto batch = events ? spool->NextEvents(500) : spool->NextChecks(500);
        if (!batch) std::abort();
        if (!batch->has_value()) break;
        if (!spool->Ack(**batch)) std::abort();
      }
    }
    state.counters["drained_bytes"] = double(fileSize(path));
    state.counters["drained_wal_bytes"] = double(fileSize(path + "-wal"));
    if (!spool->Close()) std::abort();
    state.counters["closed_bytes"] = double(fileSize(path));
  }
}
BENCHMARK(BM_FileSizeFullAndDrained)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
}  // namespace corvane::spool

BENCHMARK_MAIN();
