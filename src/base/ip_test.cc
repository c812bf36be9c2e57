/*
 * Checks how addresses, prefixes and address:port pairs are parsed and printed, mostly through
 * tables of inputs and expected outcomes. An accepted address must print in its canonical form,
 * and that form must parse back to an equal value.
 */
#include "base/ip.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

TEST(IpAddrTest, ParsesAndPrintsCanonicalForms) {
  struct Case {
    std::string_view in;
    std::string_view out;  // empty: rejected
  };
  constexpr Case kCases[] = {
      {"1.1.1.1", "1.1.1.1"},
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
      {"01.1.1.1", ""},  // leading zero
      {"1.1.1", ""},
      {"1.1.1.1.1", ""},
      {"256.1.1.1", ""},
      {" 1.1.1.1", ""},
      {"1.1.1.1%eth0", ""},  // IPv4 takes no zone
      {"", ""},
      {"::", "::"},
      {"::1", "::1"},
      {"2001:DB8::1", "2001:db8::1"},
      {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},     // first of two equal runs
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // a single zero group stays
      {"fe80::1%eth0", "fe80::1%eth0"},
      {"fe80::1%", ""},
      {"::ffff:1.2.3.4", "::ffff:1.2.3.4"},
      {"::ffff:0102:0304", "::ffff:1.2.3.4"},
      {"::1.2.3.4", "::102:304"},
      {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304"},
      {"1:2:3:4:5:6:7:1.2.3.4", ""},
      {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
      {"1:2:3:4:5:6:7:8:9", ""},
      {"1:2:3:4:5:6:7::8", ""},
      {"1::2::3", ""},
      {"12345::1", ""},
      {":1::", ""},
      {"1:", ""},
      {"[::1]", ""},
      {"2001:db8::1:443", "2001:db8::1:443"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    auto addr = IpAddr::Parse(c.in);
    if (c.out.empty()) {
      // The message is evaluated only when the check fails, so addr is dereferenced only when it
      // holds a value.
      EXPECT_FALSE(addr.has_value()) << addr->ToString();
    } else {
      // The fatal form leaves the test here, since the next lines dereference addr.
      ASSERT_TRUE(addr.has_value());
      EXPECT_EQ(addr->ToString(), c.out);
      EXPECT_EQ(IpAddr::Parse(addr->ToString()), addr) << "text form reads back";
    }
  }
}

TEST(IpAddrTest, MappedAddressesUnmapAndCompareByValue) {
  IpAddr mapped = *IpAddr::Parse("::ffff:1.1.1.1");
  EXPECT_TRUE(mapped.Is4In6());
  // The two hold the same IPv4 address but differ in kind, so they are unequal until one is
  // converted.
  EXPECT_NE(mapped, IpAddr::V4(1, 1, 1, 1));
  EXPECT_EQ(mapped.Unmap(), IpAddr::V4(1, 1, 1, 1));
  EXPECT_EQ(IpAddr::V4(1, 1, 1, 1).As16(), mapped.As16());
  // The zone takes part in the comparison even when all sixteen bytes agree.
  EXPECT_NE(*IpAddr::Parse("fe80::1%eth0"), *IpAddr::Parse("fe80::1%eth1"));
  EXPECT_EQ(IpAddr().ToString(), "invalid IP");
}

TEST(IpPrefixTest, InvalidPrefixesPrintAsSuch) {
  EXPECT_EQ(IpPrefix(IpAddr::V4(192, 168, 1, 20), 24).ToString(), "192.168.1.20/24");
  EXPECT_EQ(IpPrefix(*IpAddr::Parse("fe80::1c2d:3e4f:5a6b:7c8d"), 64).ToString(),
            "fe80::1c2d:3e4f:5a6b:7c8d/64");
  // The limit depends on the family: 33 is too long for IPv4, 129 for IPv6. The unset address
  // fails even with length 0, which its width of 0 would allow.
  EXPECT_EQ(IpPrefix(IpAddr::V4(10, 0, 0, 1), 33).ToString(), "invalid Prefix");
  EXPECT_EQ(IpPrefix(*IpAddr::Parse("::1"), 129).ToString(), "invalid Prefix");
  EXPECT_EQ(IpPrefix(IpAddr(), 0).ToString(), "invalid Prefix");
}

TEST(AddrPortTest, ParsesOnlyAddressesWithPorts) {
  struct Case {
    std::string_view in;
    bool ok;
  };
  // Ports are tried at both ends of the range and in forms a lenient number reader might take,
  // such as "+80". Bare IPv6 and bracketed IPv4 both fail, because each family has just one way to
  // write the host.
  constexpr Case kCases[] = {
      {"1.1.1.1:443", true},       {"9.9.9.9:0", true},         {"9.9.9.9:65535", true},
      {"9.9.9.9:65536", false},    {"9.9.9.9:", false},         {"9.9.9.9", false},
      {"[2001:db8::1]:443", true}, {"[fe80::1%eth0]:53", true}, {"2001:db8::1:443", false},
      {"[1.1.1.1]:443", false},    {"example.com:443", false},  {" 1.1.1.1:443", false},
      {"1.1.1.1:+80", false},      {"1.1.1.1:8a", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    auto ap = AddrPort::Parse(c.in);
    EXPECT_EQ(ap.has_value(), c.ok);
  }
  // The zone must stay inside the brackets, before the port.
  EXPECT_EQ(AddrPort::Parse("[fe80::1%eth0]:53")->ToString(), "[fe80::1%eth0]:53");
}

}  // namespace
}  // namespace corvane
