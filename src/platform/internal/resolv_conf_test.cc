/*
 * Runs ParseResolvConf over small literal texts and compares the addresses it returns, in order,
 * with the expected strings. One table holds the inputs, so covering another format quirk takes
 * just one more row.
 */
#include "platform/internal/resolv_conf.h"

#include <gtest/gtest.h>

namespace corvane::platform::internal {
namespace {

// Compares as text, so the expected strings must be spelled the way ToString writes them, zone
// included.
std::vector<std::string> Texts(const std::vector<IpAddr>& addrs) {
  std::vector<std::string> out;
  for (const IpAddr& a : addrs) out.push_back(a.ToString());
  return out;
}

TEST(ResolvConfTest, NameserversInOrder) {
  struct Case {
    std::string_view name;
    std::string_view text;
    std::vector<std::string> want;
  };
  const Case kCases[] = {
      {"empty file", "", {}},
      {"no nameserver lines", "search example.com\noptions ndots:2\n", {}},
      {"order and families",
       "# generated\nsearch lan\nnameserver 192.0.2.53\nnameserver 2001:db8::53\n"
       "nameserver 198.51.100.1\nnameserver 192.0.2.54\n",
       {"192.0.2.53", "2001:db8::53", "198.51.100.1", "192.0.2.54"}},
      {"zone kept", "nameserver fe80::1%eth0\n", {"fe80::1%eth0"}},
      {"blanks, tabs, CRLF and trailing words",
       "  nameserver\t192.0.2.1  # office\r\nnameserver 192.0.2.2\r\n",
       {"192.0.2.1", "192.0.2.2"}},
      {"no final line break", "nameserver 192.0.2.9", {"192.0.2.9"}},
      {"invalid entries skipped",
       "nameserver\nnameserver 192.0.2.300\nnameserver dns.example\nnameserver 192.0.2.1:53\n"
       "nameserver [2001:db8::1]\nnameserver 192.0.2.7\n",
       {"192.0.2.7"}},
      {"comments and look-alikes",
       "#nameserver 192.0.2.1\n; nameserver 192.0.2.2\nNameserver 192.0.2.3\n"
       "nameservers 192.0.2.4\nnameserver192.0.2.5\n",
       {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Texts(ParseResolvConf(c.text)), c.want);
  }
}

}  // namespace
}  // namespace corvane::platform::internal
