/*
 * Tests the mask arithmetic by itself, then the conversion of a whole listing. The listing is
 * written by hand with three interfaces: a loopback, one that collects the awkward addresses, and
 * one that is down and has none. Prefixes are mostly compared as text, through AddrTexts.
 */
#include "platform/internal/interface_list.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace corvane::platform::internal {
namespace {

using Bytes = std::vector<uint8_t>;

std::vector<std::string> AddrTexts(const InterfaceInfo& info) {
  std::vector<std::string> out;
  for (const IpPrefix& p : info.addrs) out.push_back(p.ToString());
  return out;
}

TEST(InterfaceListTest, PrefixLengthFromMask) {
  struct Case {
    Bytes mask;
    int bits;
  };
  const Case kCases[] = {
      {{}, 0},
      {{0x00, 0x00, 0x00, 0x00}, 0},
      {{0xff, 0xff, 0xff, 0x00}, 24},
      {{0xff, 0xff, 0xff, 0xff}, 32},
      {{0xff, 0x80, 0x00, 0x00}, 9},
      {{0xff, 0xff, 0xff, 0xfe}, 31},
      {{0xff, 0xf4, 0x00, 0x00}, 0},  // a hole inside the partial byte
      {{0xff, 0x00, 0xff, 0x00}, 0},  // ones after zeros
      {{0xff, 0x00, 0x00, 0x01}, 0},
      {{0x7f, 0xff, 0xff, 0xff}, 0},
      {Bytes(16, 0xff), 128},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(FormatHardwareAddr(c.mask));
    EXPECT_EQ(PrefixLengthFromMask(c.mask), c.bits);
  }
  // Every length a 16-byte mask can have goes to a mask and back, the ends 0 and 128 included.
  for (int bits = 0; bits <= 128; ++bits) {
    ASSERT_EQ(PrefixLengthFromMask(MaskFromPrefixLength(bits, 16)), bits);
  }
  // The round trip would also pass if both functions erred alike, so one mask is spelled out: 20
  // is 8 + 8 + 4.
  EXPECT_EQ(MaskFromPrefixLength(20, 4), (Bytes{0xff, 0xff, 0xf0, 0x00}));
}

TEST(InterfaceListTest, ConvertsHostListing) {
  const Bytes mapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 168, 1, 20};
  const Bytes link_local = {0xfe, 0x80, 0,    0,    0,    0,    0,    0,
                            0x1c, 0x2d, 0x3e, 0x4f, 0x5a, 0x6b, 0x7c, 0x8d};
  Bytes loopback6(16, 0);
  loopback6[15] = 1;
  const std::vector<HostInterface> host = {
      {.name = "lo",
       .hardware_addr = {},
       .mtu = 65536,
       .up = true,
       .loopback = true,
       .addrs = {{{127, 0, 0, 1}, Bytes{0xff, 0, 0, 0}}, {loopback6, Bytes(16, 0xff)}}},
      {.name = "eth0",
       .hardware_addr = {0x3c, 0x7c, 0x3f, 0x1a, 0x0b, 0x9e},
       .mtu = 1500,
       .up = true,
       .loopback = false,
       .addrs =
           {
               {mapped, Bytes{0xff, 0xff, 0xff, 0}},         // mapped form, 4-byte mask
               {{10, 0, 0, 1}, Bytes{0xff, 0, 0xff, 0}},     // non-contiguous mask
               {{10, 0, 0, 2}, std::nullopt},                // no mask: skipped
               {{10, 0, 0, 3, 4}, Bytes{0xff, 0, 0, 0, 0}},  // odd length: skipped
               {mapped, MaskFromPrefixLength(120, 16)},      // wider than IPv4: invalid
               {link_local, MaskFromPrefixLength(64, 16)},
           }},
      {.name = "fw0",
       .hardware_addr = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77},
       .mtu = 4096,
       .up = false,
       .loopback = false,
       .addrs = {}},
  };
  std::vector<InterfaceInfo> got = ConvertInterfaces(host);
  ASSERT_EQ(got.size(), 3u);

  EXPECT_EQ(got[0].name, "lo");
  EXPECT_EQ(got[0].hardware_addr, "");
  EXPECT_EQ(got[0].mtu, 65536);
  EXPECT_TRUE(got[0].up);
  EXPECT_TRUE(got[0].loopback);
  EXPECT_THAT(AddrTexts(got[0]), ::testing::ElementsAre("127.0.0.1/8", "::1/128"));

  EXPECT_EQ(got[1].hardware_addr, "3c:7c:3f:1a:0b:9e");
  EXPECT_FALSE(got[1].loopback);
  // Six addresses go in and four come out, in order: the one without a mask and the five-byte one
  // are gone. The mask ff 00 ff 00 gives /0, and 120 is too long for an address that has become
  // IPv4.
  EXPECT_THAT(AddrTexts(got[1]),
              ::testing::ElementsAre("192.168.1.20/24", "10.0.0.1/0", "invalid Prefix",
                                     "fe80::1c2d:3e4f:5a6b:7c8d/64"));
  EXPECT_TRUE(got[1].addrs[0].Addr().Is4());
  // The text "invalid Prefix" hides the address and length, so the value is compared as well.
  EXPECT_EQ(got[1].addrs[2], IpPrefix(IpAddr::V4(192, 168, 1, 20), 120));
  // ConvertInterfaces leaves this field alone.
  EXPECT_EQ(got[1].transport_hint, "");

  // All eight bytes must appear; the length is not fixed at six.
  EXPECT_EQ(got[2].hardware_addr, "00:11:22:33:44:55:66:77");
  EXPECT_FALSE(got[2].up);
  EXPECT_TRUE(got[2].addrs.empty());

  EXPECT_TRUE(ConvertInterfaces({}).empty());
}

}  // namespace
}  // namespace corvane::platform::internal
