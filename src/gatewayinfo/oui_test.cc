#include "gatewayinfo/oui.h"

#include "gatewayinfo/internal/oui_table.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>
#include <string_view>

namespace corvane::gatewayinfo {
namespace {

TEST(VendorFromMACTest, NamesTheMakerWhateverTheSeparators) {
  struct Case {
    std::string_view mac;
    std::string_view vendor;
  };
  constexpr Case kCases[] = {
      {"00:00:0C:12:34:56", "Cisco Systems"},
      {"00-00-0c-12-34-56", "Cisco Systems"},
      {"0000.0c12.3456", "Cisco Systems"},
      {"00000C", "Cisco Systems"},
      {"00:00-0c.12", "Cisco Systems"},  // separators in any mix
      {"::00000c", "Cisco Systems"},
      {"00000c not a mac at all", "Cisco Systems"},  // nothing past the OUI is looked at
      {"00:00:00:00:00:00", "Xerox"},                // the lowest key
      {"00:00:09:ab:cd:ef", "Xerox"},
      {"00:00:0a:00:00:01", "Omron Tateisi Electronics Co"},
      {"00:03:93:aa:bb:cc", "Apple"},
      {"00:0C:29:3F:1A:0B", "VMware"},
      {"00:e0:4c:68:00:01", "Realtek Semiconductor"},
      {"b8:27:eb:12:34:56", "Raspberry Pi Foundation"},
      {"00:50:c2:00:10:00", "IEEE Registration Authority"},
      {"70:b3:d5:01:20:00", "IEEE Registration Authority"},
      {"fc:ff:aa:00:00:01", "IEEE Registration Authority"},  // the highest key
      // Not in the table.
      {"5a:3c:9e:71:04:d2", ""},  // locally administered, randomised
      {"01:00:5e:00:00:fb", ""},  // multicast: a first byte with no entries
      {"ff:ff:ff:ff:ff:ff", ""},  // past the last block
      {"fc:ff:ab:00:00:00", ""},  // just past the highest key
      // Too short, or not what the lookup reads as an OUI.
      {"00:00:0", ""},
      {"", ""},
      {":-.:-.", ""},
      {"00 00 0c 12 34 56", ""},  // spaces are not separators
      {"0:0:c:12:34:56", ""},     // read as 00c123, not 00000c
      {"00:00:0g:12:34:56", ""},
      {"00:00:0c\xc3\xa9", "Cisco Systems"},
      {"00:00:\xc3\xa9", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.mac);
    EXPECT_EQ(VendorFromMAC(c.mac), c.vendor);
  }
}

TEST(VendorFromMACTest, FindsEveryEntryOfTheTable) {
  // Walks the generated storage independently of the lookup: a block or sort-order mistake
  // in the generator would make some key unreachable by binary search.
  const internal::OuiTable& table = internal::kOuiTable;
  ASSERT_EQ(table.block_start[0], 0u);
  ASSERT_EQ(table.block_start[256], table.size);
  for (unsigned block = 0; block < 256; ++block) {
    for (uint32_t i = table.block_start[block]; i < table.block_start[block + 1]; ++i) {
      std::array<char, 18> mac{};
      std::snprintf(mac.data(), mac.size(), "%02X:%02x:%02X:00:00:00", block, table.low[i] >> 8,
                    table.low[i] & 0xff);
      SCOPED_TRACE(mac.data());
      ASSERT_LT(table.name[i], table.name_count);
      const uint32_t start = table.name_start[table.name[i]];
      const std::string_view name(table.pool + start, table.name_start[table.name[i] + 1] - start);
      ASSERT_FALSE(name.empty());
      ASSERT_EQ(VendorFromMAC(mac.data()), name);
    }
  }
}

}  // namespace
}  // namespace corvane::gatewayinfo
