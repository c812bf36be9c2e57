// CPU time of the agent's work, each figure beside the budget it should stay within:
//   - one check of each kind against a loopback peer (ICMP echo, TCP connect, DNS lookup,
//     quick and detailed HTTPS, each HTTPS fetch on a new connection with a full handshake);
//   - one upload of a 500-record batch: the client's POST alone, and the agent's whole path
//     (read from the spool, encode, compress, send, acknowledge in the spool).
// The CPU column is this process's CPU time, user and system, per iteration: the agent's
// code on every thread it uses (the HTTP client resolves names on a thread of its own, the
// clock fires deadlines on another). The peers answer from a child process and are left
// out; the kernel's work for the echo reply and the loopback deliveries falls mostly to the
// sender, so it is counted.
//
// The ICMP echo needs unprivileged ICMP sockets; without them that benchmark is skipped. In
// a network namespace of its own the whole run reaches loopback only:
//   unshare -n sh -c 'ip link set lo up &&
//     sysctl -qw net.ipv4.ping_group_range="0 2147483647" && ./agent_cpu_benchmark'
#include "app/internal/agent.h"
#include "bench/loopback_peers.h"
#include "platform/process_stats.h"
#include "protocol/json_codec.h"
#include "spool/spool.h"
#include "testing/fake_inspector.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <filesystem>
#include <random>

namespace corvane::bench {
namespace {

constexpr double kCheckBudgetMs = 0.3;
constexpr double kHttpsBudgetMs = 1.0;
constexpr double kBatchBudgetMs = 5.0;
constexpr int kBatch = 500;

struct Fixture {
  testing::TestCertificates certs;
  std::unique_ptr<PeerProcess> peers;
  PeerPorts ports;
  std::shared_ptr<const checks::Runner> runner;

  static Fixture*& Instance() {
    static Fixture* f = nullptr;
    return f;
  }
  static Fixture& Get() { return *Instance(); }
};

void budget(benchmark::State& state, double ms) { state.counters["budget_cpu_ms"] = ms; }

// Heap in use after the loop less before it, per iteration: what each call leaves behind.
// Caches that fill once show up as a small figure that shrinks with more iterations; a
// figure that stays put is growth without bound.
class HeapGrowth {
 public:
  explicit HeapGrowth(benchmark::State& state)
      : state_(state), before_(platform::HeapBytesInUse()) {}
  ~HeapGrowth() {
    const double grown = static_cast<double>(platform::HeapBytesInUse()) - before_;
    state_.counters["heap_B_per_iter"] =
        grown / static_cast<double>(std::max<benchmark::IterationCount>(1, state_.iterations()));
  }

 private:
  benchmark::State& state_;
  double before_;
};

// Runs `check` once per iteration; a result other than "ok" ends the benchmark with it.
template <typename Check>
void checkLoop(benchmark::State& state, double budget_ms, Check check) {
  HeapGrowth heap(state);
  for (auto _ : state) {
    checks::Result r = check();
    if (r.status != checks::Status::kOK) {
      state.SkipWithError(fmt::format("{} {}: {} {}", checks::ToText(r.type),
                                      checks::ToText(r.status), r.error_category, r.error)
                              .c_str());
      return;
    }
  }
  budget(state, budget_ms);
}

void BM_IcmpCheck(benchmark::State& state) {
  const auto& runner = *Fixture::Get().runner;
  checkLoop(state, kCheckBudgetMs,
            [&] { return runner.icmpCheck(Token::Background(), IpAddr::V4(127, 0, 0, 1)); });
}
BENCHMARK(BM_IcmpCheck)->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);

void BM_TcpCheck(benchmark::State& state) {
  const auto& runner = *Fixture::Get().runner;
  const std::string target = runner.cfg().tcp_targets.front();
  checkLoop(state, kCheckBudgetMs, [&] { return runner.tcpCheck(Token::Background(), target); });
}
BENCHMARK(BM_TcpCheck)->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);

// The public resolver's lookup with a resolver made for it, as each DNS step makes one.
void BM_DnsCheck(benchmark::State& state) {
  Fixture& f = Fixture::Get();
  const checks::Facilities facilities = CheckFacilities(f.ports, f.certs.ca_pem);
  const IpAddr server = f.runner->cfg().public_resolver;
  checkLoop(state, kCheckBudgetMs, [&] {
    auto resolver = facilities.resolver_for(server, f.runner->cfg().timeout);
    return f.runner->dnsQuery(Token::Background(), server.ToString(), *resolver);
  });
}
BENCHMARK(BM_DnsCheck)->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);

void BM_HttpsQuickCheck(benchmark::State& state) {
  const auto& runner = *Fixture::Get().runner;
  checkLoop(state, kHttpsBudgetMs, [&] { return runner.httpsQuick(Token::Background()); });
}
BENCHMARK(BM_HttpsQuickCheck)->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);

void BM_HttpsDetailedCheck(benchmark::State& state) {
  const auto& runner = *Fixture::Get().runner;
  checkLoop(state, kHttpsBudgetMs, [&] { return runner.HTTPSDetailed(Token::Background()); });
}
BENCHMARK(BM_HttpsDetailedCheck)->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);

std::unique_ptr<telemetry::Client> serviceClient(benchmark::State& state) {
  Fixture& f = Fixture::Get();
  auto client = telemetry::Client::New(ServiceURL(f.ports), "KVR-2345-6789-ABCD-EFGH",
                                       ServiceClientOptions(f.certs.ca_pem));
  if (!client) {
    state.SkipWithError(client.error().Text().c_str());
    return nullptr;
  }
  return std::move(*client);
}

// The client's part of an upload: JSON, gzip, TLS on the kept-alive connection, the reply.
void BM_PostChecks500(benchmark::State& state) {
  auto client = serviceClient(state);
  if (!client) return;
  HeapGrowth heap(state);
  const protocol::ChecksRequest request{.batch_id = "0123456789abcdef0123456789abcdef",
                                        .records = RealisticRecords(kBatch)};
  for (auto _ : state) {
    if (auto sent = client->PostChecks(Token::Background(), request); !sent) {
      state.SkipWithError(sent.error().Text().c_str());
      return;
    }
  }
  budget(state, kBatchBudgetMs);
}
BENCHMARK(BM_PostChecks500)->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);

// A spool in a scratch directory holding `records` before every iteration (filled outside
// the timing); `body` runs once per iteration on it.
template <typename Body>
void withFilledSpool(benchmark::State& state, app::agentState& s, Body body) {
  std::random_device random;
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / fmt::format("corvane-bench-{}", random());
  std::filesystem::create_directories(dir);
  if (auto spool = spool::Spool::Open((dir / "spool.db").string()); spool) {
    s.spool = std::move(*spool);
    const std::vector<protocol::CheckRecord> records = RealisticRecords(kBatch);
    HeapGrowth heap(state);
    for (auto _ : state) {
      state.PauseTiming();
      for (const protocol::CheckRecord& r : records) (void)s.spool->AddCheck(r);
      state.ResumeTiming();
      if (!body()) {
        state.SkipWithError("upload failed");
        break;
      }
    }
    budget(state, kBatchBudgetMs);
    (void)s.spool->Close();
  } else {
    state.SkipWithError(spool.error().Text().c_str());
  }
  std::filesystem::remove_all(dir);
}

// The agent's upload of one batch: the drain reads the 500 records from the spool, posts
// them and acknowledges the batch, a durable write.
void BM_UploadBatch500(benchmark::State& state) {
  app::agentState s;
  s.client = serviceClient(state);
  if (!s.client) return;
  withFilledSpool(state, s, [&] { return s.drainSpool(Token::Background()); });
}
BENCHMARK(BM_UploadBatch500)->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);

// The spool's part of that upload alone: read the batch, decode its records, acknowledge.
void BM_SpoolReadAck500(benchmark::State& state) {
  app::agentState s;
  withFilledSpool(state, s, [&] {
    auto batch = s.spool->NextChecks(kBatch);
    if (!batch || !*batch) return false;
    for (const std::string& text : (*batch)->records) {
      benchmark::DoNotOptimize(protocol::ParseJson<protocol::CheckRecord>(text));
    }
    return s.spool->Ack(**batch).has_value();
  });
}
BENCHMARK(BM_SpoolReadAck500)->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);

// Makes the certificates and forks the peers while this process has a single thread.
bool setUp() {
  ClearProxyEnvironment();
  auto* f = new Fixture();
  auto certs = testing::TestCertificates::Create();
  if (!certs) {
    fmt::print(stderr, "test certificates: {}\n", certs.error().Text());
    return false;
  }
  f->certs = std::move(*certs);
  auto peers = PeerProcess::Start(f->certs);
  if (!peers) {
    fmt::print(stderr, "peers: {}\n", peers.error().Text());
    return false;
  }
  f->peers = std::move(*peers);
  f->ports = f->peers->Ports();
  f->runner = checks::NewRunner(CheckConfig(f->ports), std::make_shared<testing::FakeInspector>(),
                                CheckFacilities(f->ports, f->certs.ca_pem));
  Fixture::Instance() = f;
  return true;
}

}  // namespace
}  // namespace corvane::bench

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (!corvane::bench::setUp()) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  delete corvane::bench::Fixture::Instance();
  return 0;
}
