#include "gatewayinfo/oui.h"

#include "gatewayinfo/internal/oui_table.h"

#include <cstddef>
#include <cstdint>
#include <optional>

namespace corvane::gatewayinfo {
namespace {

std::optional<uint32_t> hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return std::nullopt;
}

}  // namespace

std::string_view VendorFromMAC(std::string_view mac) {
  // Every key is six hex digits, so reading the first six non-separator characters as hex
  // and giving up on anything else finds exactly what a lookup of the lower-cased text
  // would, without building it.
  uint32_t oui = 0;
  int digits = 0;
  for (char c : mac) {
    if (c == ':' || c == '-' || c == '.') continue;
    std::optional<uint32_t> value = hexValue(c);
    if (!value) return {};
    oui = oui << 4 | *value;
    if (++digits == 6) break;
  }
  if (digits < 6) return {};

  const internal::OuiTable& table = internal::kOuiTable;
  const uint32_t begin = table.block_start[oui >> 16];
  size_t n = table.block_start[(oui >> 16) + 1] - begin;
  if (n == 0) return {};
  // Branch-free halving: the comparisons of a lookup are unpredictable, and a conditional
  // move instead of a branch roughly halves the cost of a search (see bench/).
  const auto low = static_cast<uint16_t>(oui & 0xffff);
  const uint16_t* base = table.low + begin;
  while (n > 1) {
    const size_t half = n / 2;
    base = base[half] <= low ? base + half : base;
    n -= half;
  }
  if (*base != low) return {};
  const uint16_t name = table.name[base - table.low];
  const uint32_t start = table.name_start[name];
  return {table.pool + start, table.name_start[name + 1] - start};
}

}  // namespace corvane::gatewayinfo
