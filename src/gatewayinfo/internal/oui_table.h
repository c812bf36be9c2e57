// The MAC vendor table's storage, written by tools/gen_oui_table.py into oui_gen.cc. Only
// oui.cc and its tests read it; everything else asks VendorFromMAC.
#pragma once

#include <cstddef>
#include <cstdint>

namespace corvane::gatewayinfo::internal {

// Offsets rather than pointers or string_views throughout: the table then needs no
// relocations, lives in read-only pages and costs nothing at start-up. Keys are split into
// their first byte (a block index) and their low 16 bits, which halves the key storage.
struct OuiTable {
  // 257 entries: the entries whose OUI starts with byte b are
  // [block_start[b], block_start[b + 1]).
  const uint32_t* block_start;
  // Per entry, ascending within a block: the OUI's low two bytes.
  const uint16_t* low;
  // Per entry: index of its vendor name.
  const uint16_t* name;
  // name_count + 1 entries: name i is pool[name_start[i], name_start[i + 1]).
  const uint32_t* name_start;
  const char* pool;
  size_t size;
  size_t name_count;
};

extern const OuiTable kOuiTable;

}  // namespace corvane::gatewayinfo::internal
