#include "platform/oui.h"

#include "platform/internal/oui_table.h"

#include <algorithm>
#include <cstdint>
#include <optional>

namespace corvane::platform {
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
  const uint16_t* first = table.low + table.block_start[oui >> 16];
  const uint16_t* last = table.low + table.block_start[(oui >> 16) + 1];
  const uint16_t low = static_cast<uint16_t>(oui & 0xffff);
  const uint16_t* found = std::lower_bound(first, last, low);
  if (found == last || *found != low) return {};
  const uint16_t name = table.name[found - table.low];
  const uint32_t start = table.name_start[name];
  return {table.pool + start, table.name_start[name + 1] - start};
}

}  // namespace corvane::platform
