// What reading a reply of the agent API costs in heap: the peak of memory held at once
// while one 1 MiB body of a given shape is read into its record, beside the time it takes.
// The body itself is made before the count starts; only what reading adds is counted.
// Figures appear as counters: peak_KiB (the peak), x_input (the peak over the body's size).
#include "protocol/records.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

namespace {

// Every allocation of the process goes through these, with its size kept in front of it.
std::atomic<size_t> g_live = 0;
std::atomic<size_t> g_peak = 0;
constexpr size_t kHeader = alignof(std::max_align_t);

void* countedAlloc(size_t n) {
  void* p = std::malloc(n + kHeader);
  if (p == nullptr) throw std::bad_alloc();
  *static_cast<size_t*>(p) = n;
  size_t live = g_live.fetch_add(n) + n;
  size_t peak = g_peak.load();
  while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
  }
  return static_cast<char*>(p) + kHeader;
}

void countedFree(void* p) {
  if (p == nullptr) return;
  void* base = static_cast<char*>(p) - kHeader;
  g_live.fetch_sub(*static_cast<size_t*>(base));
  std::free(base);
}

}  // namespace

void* operator new(size_t n) { return countedAlloc(n); }
void* operator new[](size_t n) { return countedAlloc(n); }
void operator delete(void* p) noexcept { countedFree(p); }
void operator delete[](void* p) noexcept { countedFree(p); }
void operator delete(void* p, size_t) noexcept { countedFree(p); }
void operator delete[](void* p, size_t) noexcept { countedFree(p); }

namespace corvane::protocol {
namespace {

constexpr size_t kBody = 1 << 20;

// `head` + as many `item`s (comma separated) as fit in 1 MiB + `tail`.
std::string fill(std::string_view head, std::string_view item, std::string_view tail) {
  std::string s(head);
  while (s.size() + item.size() + 1 + tail.size() <= kBody) {
    if (s.size() > head.size()) s += ',';
    s += item;
  }
  return s + std::string(tail);
}

std::string numberedTargets() {
  std::string s = R"({"request_id":"r","config":{"revision":2,"public_targets":[)";
  for (int i = 0;; ++i) {
    std::string item = fmt::format(R"({}"target-{:06}.example.net")", i > 0 ? "," : "", i);
    if (s.size() + item.size() + 3 > kBody) break;
    s += item;
  }
  return s + "]}}";
}

template <typename Record>
void read(benchmark::State& state, const std::string& body) {
  size_t peak = 0;
  bool ok = false;
  for (auto _ : state) {
    size_t base = g_live.load();
    g_peak.store(base);
    Expected<Record> r = ParseJson<Record>(body);
    peak = std::max(peak, g_peak.load() - base);
    ok = r.has_value();
    benchmark::DoNotOptimize(r);
  }
  state.counters["peak_KiB"] = static_cast<double>(peak) / 1024;
  state.counters["x_input"] = static_cast<double>(peak) / static_cast<double>(body.size());
  state.SetLabel(fmt::format("{} KiB, {}", body.size() / 1024, ok ? "read" : "refused"));
}

// Shapes a service (or something pretending to be one) might send.
void BM_UnknownArrayOfNumbers(benchmark::State& state) {
  static const std::string body = fill(R"({"claim_status":"claimed","padding":[)", "1", "]}");
  read<HeartbeatResponse>(state, body);
}
void BM_TopLevelArrayOfNumbers(benchmark::State& state) {
  static const std::string body = fill("[", "1", "]");
  read<HeartbeatResponse>(state, body);
}
void BM_UnknownObjectOfStrings(benchmark::State& state) {
  static const std::string body = fill(R"({"accepted":1,"extra":{)", R"("k":"v")", "}}");
  read<IngestResponse>(state, body);
}
void BM_LongErrorMessage(benchmark::State& state) {
  static const std::string body =
      R"({"code":"bad","message":")" + std::string(kBody - 32, 'm') + R"("})";
  read<ErrorResponse>(state, body);
}
void BM_ManyPublicTargets(benchmark::State& state) {
  static const std::string body = numberedTargets();
  read<ConfigResponse>(state, body);
}
void BM_EmptyPublicTargets(benchmark::State& state) {
  static const std::string body =
      fill(R"({"config":{"revision":2,"public_targets":[)", R"("")", "]}}");
  read<ConfigResponse>(state, body);
}
void BM_WrongTypeInPublicTargets(benchmark::State& state) {
  static const std::string body = fill(R"({"config":{"public_targets":[)", "1", "]}}");
  read<ConfigResponse>(state, body);
}

BENCHMARK(BM_UnknownArrayOfNumbers);
BENCHMARK(BM_TopLevelArrayOfNumbers);
BENCHMARK(BM_UnknownObjectOfStrings);
BENCHMARK(BM_LongErrorMessage);
BENCHMARK(BM_ManyPublicTargets);
BENCHMARK(BM_EmptyPublicTargets);
BENCHMARK(BM_WrongTypeInPublicTargets);

}  // namespace
}  // namespace corvane::protocol

BENCHMARK_MAIN();
