// The CPU of building one upload batch from the spool's stored texts, the way the agent
// builds it (SpliceBatch: each text read once to see that it still reads, then written into
// the batch as it is) beside the way it built it before (each text decoded into a record,
// the request encoded again). Batches of 500 records, the size the upload asks for; the
// gzip and the exchange that follow are the same for both (agent_cpu_benchmark measures
// the whole upload). Counters: records per second and the batch's size.
#include "bench/loopback_peers.h"
#include "protocol/batch.h"
#include "protocol/json_codec.h"
#include "protocol/records.h"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace corvane::bench {
namespace {

constexpr int kBatch = 500;
constexpr std::string_view kBatchId = "0123456789abcdef0123456789abcdef";

// Made on first use, not while statics are made.
const std::vector<std::string>& storedChecks() {
  static const std::vector<std::string> texts = [] {
    std::vector<std::string> out;
    for (const protocol::CheckRecord& r : RealisticRecords(kBatch)) {
      out.push_back(*protocol::ToJson(r));
    }
    return out;
  }();
  return texts;
}

const std::vector<std::string>& storedEvents() {
  static const std::vector<std::string> texts = [] {
    std::vector<std::string> out;
    for (int i = 0; i < kBatch; ++i) {
      protocol::EventRecord e{
          .event_type = i % 2 ? "gateway_changed" : "internet_lost",
          .severity = "warning",
          .occurred_at = Timestamp::FromUnix(1'798'761'600 + i, 5'000'000),
          .metadata = protocol::StringMap{
              {"gateway", "192.168.1.1"}, {"interface", "eth0"}, {"previous_gateway", "10.0.0.1"}}};
      out.push_back(*protocol::ToJson(e));
    }
    return out;
  }();
  return texts;
}

// Before: the records decoded, the request encoded.
template <typename Request>
void decodeAndEncode(benchmark::State& state, const std::vector<std::string>& stored) {
  using Record = typename decltype(Request::records)::value_type::value_type;
  size_t bytes = 0;
  for (auto _ : state) {
    std::vector<Record> records;
    records.reserve(stored.size());
    for (const std::string& text : stored) {
      if (auto rec = protocol::ParseJson<Record>(text)) records.push_back(std::move(*rec));
    }
    Expected<std::string> json =
        protocol::ToJson(Request{.batch_id = std::string(kBatchId), .records = std::move(records)});
    bytes = json->size();
    benchmark::DoNotOptimize(json);
  }
  state.counters["records/s"] =
      benchmark::Counter(double(stored.size()), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["batch_bytes"] = double(bytes);
}

// Now: the stored texts spliced in.
template <typename Record>
void splice(benchmark::State& state, const std::vector<std::string>& stored) {
  size_t bytes = 0;
  for (auto _ : state) {
    protocol::SplicedBatch batch = protocol::SpliceBatch<Record>(kBatchId, stored);
    bytes = batch.json.size();
    benchmark::DoNotOptimize(batch);
  }
  state.counters["records/s"] =
      benchmark::Counter(double(stored.size()), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["batch_bytes"] = double(bytes);
}

void BM_ChecksBefore(benchmark::State& state) {
  decodeAndEncode<protocol::ChecksRequest>(state, storedChecks());
}
void BM_ChecksNow(benchmark::State& state) { splice<protocol::CheckRecord>(state, storedChecks()); }
void BM_EventsBefore(benchmark::State& state) {
  decodeAndEncode<protocol::EventsRequest>(state, storedEvents());
}
void BM_EventsNow(benchmark::State& state) { splice<protocol::EventRecord>(state, storedEvents()); }

BENCHMARK(BM_ChecksBefore);
BENCHMARK(BM_ChecksNow);
BENCHMARK(BM_EventsBefore);
BENCHMARK(BM_EventsNow);

}  // namespace
}  // namespace corvane::bench

BENCHMARK_MAIN();
