// A long run of the whole agent against loopback peers, printing its resident memory after
// start-up and as the cycles go by, beside the heap in use (which tells a leak from the
// allocator keeping freed pages), and its CPU time per cycle. A cycle is one detailed
// HTTPS check; every check loop, the heartbeat and the upload run once a second, the
// shortest intervals they take, so the loops keep step. Nothing is asserted: the figures
// are for a person (or a CI log) to read against the budgets printed beside them.
//
// The peers run in a child process, so the memory and CPU time reported are the agent's
// alone. With unprivileged ICMP sockets the echo checks run too; without them they come
// back "unsupported" and the gateway loop ends. In a network namespace of its own the run
// reaches loopback only:
//   unshare -n sh -c 'ip link set lo up &&
//     sysctl -qw net.ipv4.ping_group_range="0 2147483647" && ./agent_soak --cycles=1000'
// The number of cycles comes from --cycles=N or CORVANE_SOAK_CYCLES (default 1000); the
// report interval from --every=N (default 100).
//
// With --backlog=1 the run starts on a spool at its caps (100,000 checks and 10,000 events,
// as a day and more without the service leaves it) and uploads on the agent's own 10 s
// interval: the figures show whether memory stays flat while the backlog drains, and the
// end says how much of it went out in the time the run took.
//
// The heap in use counts the freed chunks glibc keeps in each thread's cache (up to 7 of
// each size to 1 KiB, some 235 KiB a thread at most). The agent's long-lived threads fill
// theirs slowly, as rarer sizes come by, so the figure creeps up over the first few hundred
// cycles by less each time. With GLIBC_TUNABLES=glibc.malloc.tcache_count=0 in the
// environment those caches are off and the figure is the agent's own.
//
// glibc also gives threads that allocate at once arenas of their own (nine here, some
// 1.6 MiB resident between them). GLIBC_TUNABLES=glibc.malloc.arena_max=1 shares one
// among all threads: some 0.7 MiB less resident, but some 6% more CPU time a cycle and a
// slower one-shot check, as the threads wait for the arena's lock; so the agent leaves
// glibc's default.
#include "app/run.h"
#include "bench/loopback_peers.h"
#include "config/local.h"
#include "platform/process_stats.h"
#include "protocol/records.h"
#include "spool/spool.h"
#include "testing/raw_store.h"

#include <fmt/format.h>
#include <sqlite3.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace corvane::bench {
namespace {

using std::chrono::seconds;

// The host as the agent would see it behind a home router, the router being 127.0.0.1.
class LoopbackInspector final : public platform::NetworkInspector {
 public:
  Expected<std::vector<IpAddr>> DNSResolvers(const Token&) const override {
    return std::vector<IpAddr>{IpAddr::V4(127, 0, 0, 1)};
  }
  Expected<platform::RouteInfo> DefaultRoute(const Token&) const override {
    return platform::RouteInfo{"lo", IpAddr::V4(127, 0, 0, 1)};
  }
  Expected<std::string> GatewayMAC(const Token&, const IpAddr&) const override {
    return std::string("02:00:00:00:00:01");
  }
  Expected<std::vector<platform::InterfaceInfo>> Interfaces(const Token&) const override {
    return std::vector<platform::InterfaceInfo>{
        {.name = "lo", .mtu = 65536, .up = true, .loopback = true}};
  }
};

// What the agent's log says, counted without being kept.
class LogTally {
 public:
  void Write(std::string_view record) {
    const bool result = record.find(R"("message":"check result")") != std::string_view::npos;
    if (result && record.find(R"("tls_ms")") != std::string_view::npos) cycles_.fetch_add(1);
    if (result) results_.fetch_add(1);
    if (record.find(R"("level":"warn")") != std::string_view::npos ||
        record.find(R"("level":"error")") != std::string_view::npos) {
      std::lock_guard<std::mutex> lock(mu_);
      if (++problems_ <= kShown) shown_.emplace_back(record);
    }
  }
  int64_t Cycles() const { return cycles_.load(); }
  int64_t Results() const { return results_.load(); }
  void PrintProblems() const {
    std::lock_guard<std::mutex> lock(mu_);
    fmt::print("warnings and errors logged: {}\n", problems_);
    for (const std::string& r : shown_) fmt::print("  {}", r);
  }

 private:
  static constexpr int kShown = 5;
  std::atomic<int64_t> cycles_ = 0;
  std::atomic<int64_t> results_ = 0;
  mutable std::mutex mu_;
  int64_t problems_ = 0;            // guarded by mu_
  std::vector<std::string> shown_;  // guarded by mu_
};

int64_t residentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::strtoll(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// Where the resident pages are: the process's own memory (heap, stacks, SQLite's cache)
// against pages of the program and its shared libraries, which a lean build shrinks and
// which other processes mapping the same libraries share.
struct MemoryBreakdown {
  int64_t rss_kib = -1;
  int64_t anonymous_kib = -1;
  int64_t threads = -1;
  int64_t descriptors = -1;
};

int64_t procField(const char* file, std::string_view field) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::strtoll(line.c_str() + field.size() + 1, nullptr, 10);
    }
  }
  return -1;
}

MemoryBreakdown memoryBreakdown() {
  MemoryBreakdown m;
  m.rss_kib = procField("/proc/self/smaps_rollup", "Rss");
  m.anonymous_kib = procField("/proc/self/smaps_rollup", "Anonymous");
  m.threads = procField("/proc/self/status", "Threads");
  std::error_code ec;
  m.descriptors = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++m.descriptors;
  }
  return m;
}

double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

int64_t flagValue(int argc, char** argv, std::string_view name, const char* env, int64_t dflt) {
  int64_t value = dflt;
  if (const char* v = env ? std::getenv(env) : nullptr; v && *v) value = std::atoll(v);
  const std::string prefix = fmt::format("--{}=", name);
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a.starts_with(prefix)) value = std::atoll(argv[i] + prefix.size());
  }
  return value;
}

constexpr int64_t kBacklogChecks = 100'000;
constexpr int64_t kBacklogEvents = 10'000;

// A spool at its caps, every record a copy of one ordinary record of its kind.
Expected<void> fillBacklog(const std::string& path) {
  auto made = spool::Spool::Open(path, Clock::Real());
  if (!made) return Unexpected(made.error());
  made->reset();
  protocol::CheckRecord check;
  check.check_type = "internet_tcp";
  check.target = "8.8.8.8:443";
  check.status = "timeout";
  check.occurred_at = Timestamp::Now();
  protocol::EventRecord event;
  event.event_type = "internet_lost";
  event.severity = "critical";
  event.occurred_at = Timestamp::Now();
  auto check_text = protocol::ToJson(check);
  auto event_text = protocol::ToJson(event);
  if (!check_text) return Unexpected(check_text.error());
  if (!event_text) return Unexpected(event_text.error());
  ::corvane::testing::RawStore raw(path);
  raw.insertCopies("checks", kBacklogChecks, *check_text);
  raw.insertCopies("events", kBacklogEvents, *event_text);
  return {};
}

int soak(int argc, char** argv) {
  const int64_t cycles = flagValue(argc, argv, "cycles", "CORVANE_SOAK_CYCLES", 1000);
  const int64_t every = std::max<int64_t>(1, flagValue(argc, argv, "every", nullptr, 100));
  const bool backlog = flagValue(argc, argv, "backlog", nullptr, 0) != 0;
  ClearProxyEnvironment();
  auto certs = testing::TestCertificates::Create();
  if (!certs) {
    fmt::print(stderr, "test certificates: {}\n", certs.error().Text());
    return 1;
  }
  auto peers = PeerProcess::Start(*certs);
  if (!peers) {
    fmt::print(stderr, "{}\n", peers.error().Text());
    return 1;
  }
  const PeerPorts ports = (*peers)->Ports();

  char dir_template[] = "/tmp/corvane-soak-XXXXXX";
  if (mkdtemp(dir_template) == nullptr) return 1;
  const std::string dir = dir_template;
  config::Local local;
  local.server_url = ServiceURL(ports);
  local.managed.gateway_interval_seconds = 1;
  local.managed.internet_interval_seconds = 1;
  local.managed.dns_interval_seconds = 1;
  local.managed.http_interval_seconds = 1;
  if (auto saved = config::SaveLocal(dir, local); !saved) {
    fmt::print(stderr, "config: {}\n", saved.error().Text());
    return 1;
  }

  if (backlog) {
    if (auto filled = fillBacklog(dir + "/spool.db"); !filled) {
      fmt::print(stderr, "backlog: {}\n", filled.error().Text());
      return 1;
    }
  }

  LogTally tally;
  std::ostringstream banner;
  app::Options o;
  o.data_dir = config::DataDir(dir);
  Logger::Options log_options;
  log_options.threshold = LogLevel::kDebug;
  log_options.format = LogFormat::kJson;
  log_options.writer = [&tally](std::string_view record) { tally.Write(record); };
  o.logger = Logger(log_options);
  o.server_url = local.server_url;
  o.banner = &banner;
  o.heartbeat_interval = seconds(1);
  o.upload_interval = backlog ? seconds(10) : seconds(1);
  o.seams.inspector = std::make_shared<LoopbackInspector>();
  o.seams.check_defaults = CheckConfig(ports);
  o.seams.check_facilities = CheckFacilities(ports, certs->ca_pem);
  o.seams.client_options = ServiceClientOptions(certs->ca_pem);
  o.seams.identify_gateway = [](const Token&, const IpAddr&) -> Expected<gatewayinfo::Info> {
    return gatewayinfo::Info{};
  };

  fmt::print("agent soak: {} cycles (one a second), resident memory every {} cycles{}\n", cycles,
             every, backlog ? ", from a spool at its caps" : "");
  // SQLite's share of the heap is shown apart: its page cache fills up to its bound as the
  // spool file grows, which is growth that stops.
  fmt::print("{:>7} {:>9} {:>10} {:>11} {:>11} {:>16} {:>14}\n", "cycle", "elapsed_s", "rss_kib",
             "heap_kib", "sqlite_kib", "cpu_ms_per_cycle", "spool_db_kib");
  std::fflush(stdout);

  CancelSource root;
  Expected<void> ran;
  const auto started = std::chrono::steady_clock::now();
  std::thread runner([&] { ran = app::Run(root.token(), std::move(o)); });

  int64_t rss_start = -1, rss_100 = -1, rss_last = -1;
  MemoryBreakdown breakdown;
  int64_t next = 1;
  int64_t last_cycle = 0;
  double last_cpu = cpuSeconds();
  double first_cpu = 0;  // at the first report, past start-up
  int64_t first_cycle = 0;
  while (next <= cycles) {
    // Seldom enough that this loop is not a visible share of the CPU time it reports.
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    const int64_t c = tally.Cycles();
    if (c < next) continue;
    const int64_t rss = residentKiB();
    const double cpu = cpuSeconds();
    const double per_cycle = c > last_cycle ? (cpu - last_cpu) * 1000 / (c - last_cycle) : 0;
    std::error_code ec;
    const auto spool_size = std::filesystem::file_size(dir + "/spool.db", ec);
    fmt::print("{:>7} {:>9.1f} {:>10} {:>11} {:>11} {:>16.2f} {:>14}\n", c,
               std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(),
               rss, platform::HeapBytesInUse() / 1024, sqlite3_memory_used() / 1024, per_cycle,
               ec ? 0 : spool_size / 1024);
    std::fflush(stdout);
    if (next == 1) {
      rss_start = rss;
      first_cpu = cpu;
      first_cycle = c;
    }
    if (c >= 100 && rss_100 < 0) rss_100 = rss;
    rss_last = rss;
    breakdown = memoryBreakdown();
    last_cycle = c;
    last_cpu = cpu;
    next = (c / every + 1) * every;
    if (next > cycles && c < cycles) next = cycles;
  }
  root.Cancel();
  runner.join();
  const double ran_for =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  peers->reset();
  if (backlog) {
    // Records the agent added itself while it ran are counted as part of what is left.
    if (auto after = spool::Spool::Open(dir + "/spool.db", Clock::Real()); after) {
      const spool::RecordCounts left = (*after)->Counts();
      fmt::print(
          "\nbacklog: {} checks and {} events sent in {:.0f} s ({} and {} left; at most "
          "10,000 of each kind a drain, one drain every 10 s)\n",
          kBacklogChecks - std::min(left.checks, kBacklogChecks),
          kBacklogEvents - std::min(left.events, kBacklogEvents), ran_for, left.checks,
          left.events);
    }
  }
  std::filesystem::remove_all(dir);

  fmt::print("\ncheck results: {}; cycles: {}\n", tally.Results(), tally.Cycles());
  tally.PrintProblems();
  fmt::print("resident memory: after start {} KiB", rss_start);
  if (rss_100 >= 0) fmt::print(", at cycle 100 {} KiB", rss_100);
  fmt::print(", at the end ({} cycles) {} KiB\n", last_cycle, rss_last);
  // The process's own memory, apart from the mapped pages of the program and its
  // libraries (the rest of the resident figure). The threads and descriptors count the
  // soak's own reporting thread and files too.
  fmt::print(
      "at the end: {} KiB resident = {} KiB anonymous (heap, stacks, caches) + {} KiB of "
      "mapped files (program and libraries); {} threads, {} open descriptors\n",
      breakdown.rss_kib, breakdown.anonymous_kib, breakdown.rss_kib - breakdown.anonymous_kib,
      breakdown.threads, breakdown.descriptors);
  if (last_cycle > first_cycle) {
    fmt::print("CPU per cycle after start-up: {:.2f} ms (a cycle: every check loop, the upload "
               "and the heartbeat once)\n",
               (last_cpu - first_cpu) * 1000 / static_cast<double>(last_cycle - first_cycle));
  }
  if (rss_100 >= 0 && last_cycle > 100) {
    fmt::print("growth from cycle 100 to {}: {:+} KiB (budget: flat)\n", last_cycle,
               rss_last - rss_100);
  }
  if (!ran) {
    fmt::print(stderr, "agent: {}\n", ran.error().Text());
    return 1;
  }
  return 0;
}

}  // namespace
}  // namespace corvane::bench

int main(int argc, char** argv) { return corvane::bench::soak(argc, argv); }
