// Cost of VendorFromMAC on hits, on misses and across the separator styles. The table's
// storage is reported in the context lines; `ninja oui_size` reports what it adds to a
// linked program.
#include "gatewayinfo/internal/oui_table.h"
#include "gatewayinfo/oui.h"

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace corvane::gatewayinfo {
namespace {

constexpr size_t kInputs = 4096;  // a power of two, so the index wraps with a mask

uint32_t ouiAt(size_t i) {
  const internal::OuiTable& table = internal::kOuiTable;
  uint32_t block = 0;
  while (table.block_start[block + 1] <= i) ++block;
  return block << 16 | table.low[i];
}

enum class Form { kColons, kDashes, kDots, kBare, kUpperColons };

std::string format(uint32_t oui, uint32_t nic, Form form) {
  const std::array<uint8_t, 6> b = {uint8_t(oui >> 16), uint8_t(oui >> 8), uint8_t(oui),
                                    uint8_t(nic >> 16), uint8_t(nic >> 8), uint8_t(nic)};
  std::array<char, 18> text{};
  switch (form) {
    case Form::kColons:
      std::snprintf(text.data(), text.size(), "%02x:%02x:%02x:%02x:%02x:%02x", b[0], b[1], b[2],
                    b[3], b[4], b[5]);
      break;
    case Form::kDashes:
      std::snprintf(text.data(), text.size(), "%02x-%02x-%02x-%02x-%02x-%02x", b[0], b[1], b[2],
                    b[3], b[4], b[5]);
      break;
    case Form::kDots:
      std::snprintf(text.data(), text.size(), "%02x%02x.%02x%02x.%02x%02x", b[0], b[1], b[2], b[3],
                    b[4], b[5]);
      break;
    case Form::kBare:
      std::snprintf(text.data(), text.size(), "%02x%02x%02x%02x%02x%02x", b[0], b[1], b[2], b[3],
                    b[4], b[5]);
      break;
    case Form::kUpperColons:
      std::snprintf(text.data(), text.size(), "%02X:%02X:%02X:%02X:%02X:%02X", b[0], b[1], b[2],
                    b[3], b[4], b[5]);
      break;
  }
  return text.data();
}

// Entries spread over the whole table with a fixed seed, so every run looks up the same
// addresses and the binary search does not stay warm on one block.
std::vector<std::string> hits(Form form) {
  std::mt19937 random(1);
  std::uniform_int_distribution<size_t> entry(0, internal::kOuiTable.size - 1);
  std::vector<std::string> macs;
  for (size_t i = 0; i < kInputs; ++i) macs.push_back(format(ouiAt(entry(random)), i, form));
  return macs;
}

// Unassigned OUIs whose first byte does have entries, so each one costs a full binary
// search; a randomised, locally administered address usually stops at an empty block.
std::vector<std::string> misses(bool locally_administered) {
  const internal::OuiTable& table = internal::kOuiTable;
  std::mt19937 random(2);
  std::vector<std::string> macs;
  while (macs.size() < kInputs) {
    uint32_t oui = random() & 0xffffff;
    if (locally_administered) {
      oui = (oui | 0x020000) & ~0x010000u;
    } else if (table.block_start[oui >> 16] == table.block_start[(oui >> 16) + 1]) {
      continue;
    }
    std::string mac = format(oui, macs.size(), Form::kColons);
    if (VendorFromMAC(mac).empty()) macs.push_back(std::move(mac));
  }
  return macs;
}

void run(benchmark::State& state, const std::vector<std::string>& macs) {
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(VendorFromMAC(macs[i++ & (kInputs - 1)]));
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_VendorFromMAC_Hit(benchmark::State& state) {
  run(state, hits(static_cast<Form>(state.range(0))));
}
BENCHMARK(BM_VendorFromMAC_Hit)
    ->ArgName("form")
    ->Arg(static_cast<int>(Form::kColons))
    ->Arg(static_cast<int>(Form::kDashes))
    ->Arg(static_cast<int>(Form::kDots))
    ->Arg(static_cast<int>(Form::kBare))
    ->Arg(static_cast<int>(Form::kUpperColons));

void BM_VendorFromMAC_MissInPopulatedBlock(benchmark::State& state) { run(state, misses(false)); }
BENCHMARK(BM_VendorFromMAC_MissInPopulatedBlock);

void BM_VendorFromMAC_MissLocallyAdministered(benchmark::State& state) { run(state, misses(true)); }
BENCHMARK(BM_VendorFromMAC_MissLocallyAdministered);

void BM_VendorFromMAC_NotAnAddress(benchmark::State& state) {
  const std::vector<std::string> macs(kInputs, "00 00 0c 12 34 56");
  run(state, macs);
}
BENCHMARK(BM_VendorFromMAC_NotAnAddress);

}  // namespace
}  // namespace corvane::gatewayinfo

int main(int argc, char** argv) {
  const corvane::gatewayinfo::internal::OuiTable& table = corvane::gatewayinfo::internal::kOuiTable;
  const size_t bytes = 257 * sizeof(uint32_t) + table.size * 2 * sizeof(uint16_t) +
                       (table.name_count + 1) * sizeof(uint32_t) +
                       table.name_start[table.name_count] + 1;
  benchmark::AddCustomContext("oui_entries", std::to_string(table.size));
  benchmark::AddCustomContext("oui_distinct_names", std::to_string(table.name_count));
  benchmark::AddCustomContext("oui_table_bytes", std::to_string(bytes));
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
