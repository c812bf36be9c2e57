// What one path round costs: CPU and wall time of TraceRound (eight echo requests sent at
// once, their answers read and paired) in a network namespace of the benchmark's own. Three
// shapes: every TTL answered by the target at once (loopback), every TTL answered with Time
// Exceeded by a router (a veth pair that forwards requests back to itself until their TTL
// runs out), and nothing answering, where the round waits out its one-second bound.
// Needs root (the namespace) and the ip tool; without them it says so and does nothing.
#include "base/ip.h"
#include "checks/path.h"
#include "testing/private_network.h"

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace corvane::checks {
namespace {

const IpAddr kLoopback = IpAddr::V4(127, 0, 0, 1);
const IpAddr kBeyond = IpAddr::V4(198, 51, 100, 1);  // through the looping router
const IpAddr kDeadEnd = IpAddr::V4(203, 0, 113, 1);  // sent to a MAC nobody has

std::unique_ptr<corvane::testing::PrivateNetwork> net;

bool setUp() {
  if (::geteuid() != 0) {
    std::fprintf(stderr, "path_benchmark: needs root for a network namespace\n");
    return false;
  }
  auto entered = corvane::testing::PrivateNetwork::Enter();
  if (!entered) {
    std::fprintf(stderr, "path_benchmark: %s\n", entered.error().Text().c_str());
    return false;
  }
  net = std::move(*entered);
  for (auto [key, value] : {std::pair{"net/ipv4/ping_group_range", "0 2147483647"},
                            {"net/ipv4/ip_forward", "1"},
                            {"net/ipv4/conf/all/accept_local", "1"},
                            {"net/ipv4/conf/default/accept_local", "1"},
                            {"net/ipv4/conf/all/rp_filter", "0"},
                            {"net/ipv4/conf/default/rp_filter", "0"},
                            {"net/ipv4/icmp_errors_use_inbound_ifaddr", "1"},
                            {"net/ipv4/icmp_ratelimit", "0"},
                            // Thousands of rounds a second exceed the host-wide limit.
                            {"net/ipv4/icmp_msgs_per_sec", "1000000"},
                            {"net/ipv4/icmp_msgs_burst", "1000000"}}) {
    if (!net->SetSysctl(key, value)) return false;
  }
  // The commands run in this thread's namespace, which a child inherits.
  const char* script =
      "bash -c 'set -e; ip link add r0 type veth peer name r1;"
      "ip link set r1 address 02:00:00:00:09:02;"
      "ip addr add 10.9.0.1/24 dev r0; ip addr add 10.9.0.2/24 dev r1;"
      "ip link set r0 up; ip link set r1 up;"
      "ip neigh replace 10.9.0.99 lladdr 02:00:00:00:09:02 dev r0 nud permanent;"
      "ip route add 198.51.100.0/24 via 10.9.0.99 dev r0 onlink;"
      "ip neigh replace 10.9.0.98 lladdr 02:00:00:00:09:99 dev r0 nud permanent;"
      "ip route add 203.0.113.0/24 via 10.9.0.98 dev r0 onlink'";
  if (std::system(script) != 0) {
    std::fprintf(stderr, "path_benchmark: could not build the router (ip tool?)\n");
    return false;
  }
  return true;
}

// `answered` hops, the last one the target when `reached`.
void round(benchmark::State& state, const IpAddr& target, int answered, bool reached) {
  for (auto _ : state) {
    Path p = TraceRound(Token::Background(), target, PathOptions{});
    int n = 0;
    for (const auto& hop : p.hops) n += hop.has_value() ? 1 : 0;
    if (n != answered || (p.reached > 0) != reached) state.SkipWithError("unexpected path");
    benchmark::DoNotOptimize(p);
  }
}

void BM_PathRoundTargetAtOnce(benchmark::State& state) { round(state, kLoopback, 1, true); }
void BM_PathRoundEightRouters(benchmark::State& state) { round(state, kBeyond, 8, false); }
void BM_PathRoundNothingAnswers(benchmark::State& state) { round(state, kDeadEnd, 0, false); }

BENCHMARK(BM_PathRoundTargetAtOnce)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PathRoundEightRouters)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PathRoundNothingAnswers)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace corvane::checks

int main(int argc, char** argv) {
  if (!corvane::checks::setUp()) return 0;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
