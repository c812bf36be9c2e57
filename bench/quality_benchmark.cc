// What line quality costs: the CPU of one echo of a quality train (sent, its answer read
// and filed) against loopback in a network namespace of the benchmark's own, and the CPU
// and memory of a minute's window of trains. Needs root (the namespace); without it, only
// the window figures run.
#include "base/ip.h"
#include "checks/echo_train.h"
#include "checks/echo_window.h"
#include "testing/private_network.h"

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

namespace corvane::checks {
namespace {

const IpAddr kLoopback = IpAddr::V4(127, 0, 0, 1);
std::unique_ptr<corvane::testing::PrivateNetwork> net;

bool enterNetwork() {
  if (::geteuid() != 0) {
    std::fprintf(stderr, "quality_benchmark: needs root for a network namespace\n");
    return false;
  }
  auto entered = corvane::testing::PrivateNetwork::Enter();
  if (!entered) {
    std::fprintf(stderr, "quality_benchmark: %s\n", entered.error().Text().c_str());
    return false;
  }
  net = std::move(*entered);
  return net->SetSysctl("net/ipv4/ping_group_range", "0 2147483647").has_value() &&
         net->SetSysctl("net/ipv4/icmp_ratelimit", "0").has_value();
}

// A train of `range(0)` echoes with no spacing: the time per item is one echo's cost.
void BM_TrainEchoToLoopback(benchmark::State& state) {
  const EchoTrainOptions options{.count = static_cast<int>(state.range(0)),
                                 .interval = Duration(0)};
  for (auto _ : state) {
    auto train = RunEchoTrain(Token::Background(), kLoopback, options);
    if (!train) {
      state.SkipWithError(train.error().Text().c_str());
      return;
    }
    EchoWindow w;
    w.Add(*train);
    if (w.Figures().received != options.count) state.SkipWithError("an echo was lost");
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// A minute's window of a target at the default rate (12 trains of 5), closed: merging
// and the figures, and what the window holds.
void BM_MinuteWindowFigures(benchmark::State& state) {
  const MonoTime t0 = MonoTime() + std::chrono::hours(1);
  std::vector<EchoTrace> train;
  for (int i = 0; i < 5; ++i) {
    EchoTrace e{.sent = t0 + std::chrono::milliseconds(50 * i)};
    e.deadline = e.sent + std::chrono::seconds(1);
    e.arrivals.push_back(e.sent + std::chrono::microseconds(300 + 17 * i));
    train.push_back(e);
  }
  EchoWindow one;
  one.Add(train);
  size_t held = 0;
  for (auto _ : state) {
    EchoWindow minute;
    for (int i = 0; i < 12; ++i) minute.Merge(one);
    benchmark::DoNotOptimize(minute.Figures());
    held = sizeof(minute) + 60 * sizeof(Duration);
  }
  state.counters["window_bytes"] = static_cast<double>(held);
}

BENCHMARK(BM_MinuteWindowFigures)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace corvane::checks

int main(int argc, char** argv) {
  if (corvane::checks::enterNetwork()) {
    benchmark::RegisterBenchmark("BM_TrainEchoToLoopback", corvane::checks::BM_TrainEchoToLoopback)
        ->Arg(100)
        ->Unit(benchmark::kMicrosecond);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
