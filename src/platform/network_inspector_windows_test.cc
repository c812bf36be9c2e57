// The Windows inspector: its conversions fed with made-up adapter and route rows, and the
// live answers of the host (under Wine, the Linux host's own interfaces and routes).
#include "platform/internal/adapters_windows.h"
#include "platform/internal/interface_list.h"
#include "platform/network_inspector.h"
#include "testing/error_matchers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <deque>

namespace corvane::platform {
namespace {

using ::corvane::testing::Succeeds;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Owns made-up adapters and everything they point at.
class FakeAdapters {
 public:
  // The returned reference stays valid while more adapters are added, so a test can go on filling
  // in an earlier one.
  IP_ADAPTER_ADDRESSES& Add(const wchar_t* name, IF_OPER_STATUS status, IFTYPE type) {
    // Value-initialised, so fields a test leaves alone are zero and the pointers null, which is
    // what ends each linked list.
    IP_ADAPTER_ADDRESSES& a = adapters_.emplace_back();
    // The structure's field is not const. The pointer is stored, not the text, so the name must
    // outlive the fixture's use; string literals do.
    a.FriendlyName = const_cast<wchar_t*>(name);
    a.OperStatus = status;
    a.IfType = type;
    // The new adapter is already in the deque, so its predecessor is at size - 2. The first one
    // has no predecessor to link from.
    if (adapters_.size() > 1) adapters_[adapters_.size() - 2].Next = &a;
    return a;
  }

  void AddUnicast(IP_ADAPTER_ADDRESSES& a, const char* text, uint8_t prefix) {
    IP_ADAPTER_UNICAST_ADDRESS& u = unicast_.emplace_back();
    u.Address = sockaddrOf(text);
    u.OnLinkPrefixLength = prefix;
    u.Next = a.FirstUnicastAddress;  // prepended: add in reverse order
    a.FirstUnicastAddress = &u;
  }

  void AddDns(IP_ADAPTER_ADDRESSES& a, const char* text) {
    IP_ADAPTER_DNS_SERVER_ADDRESS& d = dns_.emplace_back();
    d.Address = sockaddrOf(text);
    // Appends, unlike AddUnicast, so servers are listed in the order of the calls. Walking the
    // links by address lets an empty list take the same path as a filled one.
    IP_ADAPTER_DNS_SERVER_ADDRESS** tail = &a.FirstDnsServerAddress;
    while (*tail != nullptr) tail = &(*tail)->Next;
    *tail = &d;
  }

  const IP_ADAPTER_ADDRESSES* First() const { return adapters_.empty() ? nullptr : &adapters_[0]; }

 private:
  // The result points into sockaddrs_ and holds no address of its own. `text` must be a valid
  // address, as the parse result is dereferenced unchecked.
  SOCKET_ADDRESS sockaddrOf(const char* text) {
    SOCKADDR_INET& sa = sockaddrs_.emplace_back();
    IpAddr addr = *IpAddr::Parse(text);
    if (addr.Is4()) {
      sa.Ipv4.sin_family = AF_INET;
      auto b = addr.As4();
      std::memcpy(&sa.Ipv4.sin_addr, b.data(), 4);
      return {reinterpret_cast<SOCKADDR*>(&sa), sizeof(sockaddr_in)};
    }
    sa.Ipv6.sin6_family = AF_INET6;
    auto b = addr.As16();
    std::memcpy(&sa.Ipv6.sin6_addr, b.data(), 16);
    return {reinterpret_cast<SOCKADDR*>(&sa), sizeof(sockaddr_in6)};
  }

  // Deques, because the structures point at one another: growing a vector could move its elements
  // and leave those pointers dangling, while emplace_back on a deque leaves existing elements in
  // place.
  std::deque<IP_ADAPTER_ADDRESSES> adapters_;
  std::deque<IP_ADAPTER_UNICAST_ADDRESS> unicast_;
  std::deque<IP_ADAPTER_DNS_SERVER_ADDRESS> dns_;
  std::deque<SOCKADDR_INET> sockaddrs_;
};

IpPrefix Prefix(const char* addr, int bits) { return IpPrefix(*IpAddr::Parse(addr), bits); }

TEST(WindowsAdaptersTest, InterfacesKeepTheAdaptersOrderAndFields) {
  FakeAdapters fake;
  IP_ADAPTER_ADDRESSES& eth = fake.Add(L"Ethernet 2", IfOperStatusUp, IF_TYPE_ETHERNET_CSMACD);
  const uint8_t mac[] = {0x3c, 0x7c, 0x3f, 0x1a, 0x0b, 0x9e};
  std::memcpy(eth.PhysicalAddress, mac, sizeof mac);
  // Tells how much of the fixed array is in use. The loopback adapter below leaves it at zero and
  // is expected to have an empty hardware address.
  eth.PhysicalAddressLength = sizeof mac;
  eth.Mtu = 1500;
  fake.AddUnicast(eth, "fe80::1c2d:3e4f:5a6b:7c8d", 64);
  fake.AddUnicast(eth, "192.168.1.20", 24);
  IP_ADAPTER_ADDRESSES& lo =
      fake.Add(L"Loopback Pseudo-Interface 1", IfOperStatusUp, IF_TYPE_SOFTWARE_LOOPBACK);
  lo.Mtu = 0xffffffff;  // what Windows reports for its loopback
  fake.AddUnicast(lo, "127.0.0.1", 8);
  fake.Add(L"Wi-Fi \u00e9", IfOperStatusDown, IF_TYPE_IEEE80211);

  std::vector<InterfaceInfo> got =
      internal::ConvertInterfaces(internal::HostInterfacesFromAdapters(fake.First()));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].name, "Ethernet 2");
  EXPECT_EQ(got[0].hardware_addr, "3c:7c:3f:1a:0b:9e");
  EXPECT_EQ(got[0].mtu, 1500);
  EXPECT_TRUE(got[0].up);
  EXPECT_FALSE(got[0].loopback);
  EXPECT_THAT(got[0].addrs,
              ElementsAre(Prefix("192.168.1.20", 24), Prefix("fe80::1c2d:3e4f:5a6b:7c8d", 64)));
  EXPECT_EQ(got[1].hardware_addr, "");
  // Does not fit a signed 32-bit integer, so this fails if the conversion narrows the value to -1.
  EXPECT_EQ(got[1].mtu, 4294967295);
  EXPECT_TRUE(got[1].loopback);
  EXPECT_THAT(got[1].addrs, ElementsAre(Prefix("127.0.0.1", 8)));
  // The UTF-8 form of the wide name: U+00E9 becomes the two bytes c3 a9.
  EXPECT_EQ(got[2].name, "Wi-Fi \xc3\xa9");
  EXPECT_FALSE(got[2].up);
  EXPECT_THAT(got[2].addrs, IsEmpty());
  // A null head is what AdapterList::First() hands over on a host without adapters.
  EXPECT_THAT(internal::HostInterfacesFromAdapters(nullptr), IsEmpty());
}

TEST(WindowsAdaptersTest, ResolversComeFromAdaptersThatAreUpInOrder) {
  FakeAdapters fake;
  IP_ADAPTER_ADDRESSES& down = fake.Add(L"Down", IfOperStatusDown, IF_TYPE_ETHERNET_CSMACD);
  // Must be missing from the result although it comes first, because its adapter is down.
  fake.AddDns(down, "192.0.2.99");
  IP_ADAPTER_ADDRESSES& eth = fake.Add(L"Ethernet", IfOperStatusUp, IF_TYPE_ETHERNET_CSMACD);
  fake.AddDns(eth, "192.168.1.1");
  fake.AddDns(eth, "fec0:0:0:ffff::1");  // Windows' placeholder when no IPv6 server is set
  // Expected back as fe80::1%Ethernet: a link-local server needs the name of its adapter as the
  // zone.
  fake.AddDns(eth, "fe80::1");
  fake.AddDns(eth, "2001:db8::53");
  IP_ADAPTER_ADDRESSES& wifi = fake.Add(L"Wi-Fi", IfOperStatusUp, IF_TYPE_IEEE80211);
  fake.AddDns(wifi, "192.168.1.1");  // already listed
  fake.AddDns(wifi, "1.1.1.1");

  EXPECT_THAT(internal::ResolversFromAdapters(fake.First()),
              ElementsAre(*IpAddr::Parse("192.168.1.1"), *IpAddr::Parse("fe80::1%Ethernet"),
                          *IpAddr::Parse("2001:db8::53"), *IpAddr::Parse("1.1.1.1")));
}

// Builds a routing table row. A default route has an all-zero `dst` and length 0; an all-zero
// `next_hop` stands for an on-link route without a gateway.
MIB_IPFORWARD_ROW2 Route(const char* dst, uint8_t len, const char* next_hop, ULONG metric,
                         uint64_t luid) {
  MIB_IPFORWARD_ROW2 r{};
  // Sets the family along with the address, since the family tells which member of the union is in
  // use.
  auto fill = [](SOCKADDR_INET& sa, const char* text) {
    IpAddr addr = *IpAddr::Parse(text);
    if (addr.Is4()) {
      sa.Ipv4.sin_family = AF_INET;
      auto b = addr.As4();
      std::memcpy(&sa.Ipv4.sin_addr, b.data(), 4);
    } else {
      sa.Ipv6.sin6_family = AF_INET6;
      auto b = addr.As16();
      std::memcpy(&sa.Ipv6.sin6_addr, b.data(), 16);
    }
  };
  fill(r.DestinationPrefix.Prefix, dst);
  r.DestinationPrefix.PrefixLength = len;
  fill(r.NextHop, next_hop);
  r.Metric = metric;
  r.InterfaceLuid.Value = luid;
  return r;
}

TEST(WindowsAdaptersTest, DefaultRoutePrefersIpv4ThenTheLowestCost) {
  // Interface 3 counts as down; interface 2 adds 50 to its routes' metrics.
  auto cost = [](const MIB_IPFORWARD_ROW2& r) -> std::optional<uint64_t> {
    // Plays the part of an adapter that the inspector's own cost function finds unusable.
    if (r.InterfaceLuid.Value == 3) return std::nullopt;
    return uint64_t{r.Metric} + (r.InterfaceLuid.Value == 2 ? 50 : 0);
  };
  struct Case {
    std::string_view name;
    std::vector<MIB_IPFORWARD_ROW2> rows;
    std::optional<std::string_view> want;  // next hop of the chosen route
  };
  const Case kCases[] = {
      {"ipv4 over a cheaper ipv6",
       {Route("::", 0, "fe80::1", 1, 1), Route("0.0.0.0", 0, "192.168.1.1", 100, 1)},
       "192.168.1.1"},
      {"route plus interface metric",
       {Route("0.0.0.0", 0, "10.0.0.1", 10, 2), Route("0.0.0.0", 0, "192.168.1.1", 40, 1)},
       "192.168.1.1"},
      {"down interface and non-default routes skipped",
       {Route("0.0.0.0", 0, "10.9.9.9", 0, 3), Route("10.0.0.0", 8, "10.0.0.1", 0, 1),
        Route("::", 0, "2001:db8::1", 5, 1)},
       "2001:db8::1"},
      {"on-link default has no next hop", {Route("0.0.0.0", 0, "0.0.0.0", 0, 1)}, std::nullopt},
      {"no rows", {}, std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::optional<MIB_IPFORWARD_ROW2> got =
        internal::ChooseDefaultRoute(std::span<const MIB_IPFORWARD_ROW2>(c.rows), cost);
    // Also guards the dereference of `want` below. A failure here ends the whole test, so later
    // cases do not run.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(internal::AddrFromSockaddr(got->NextHop), IpAddr::Parse(*c.want));
    }
  }
}

// Under Wine the host's answers are real: Wine lists the Linux interfaces with their MACs
// and prefixes and reads the kernel's routes and neighbours. Nothing here sends a packet.
TEST(WindowsInspectorTest, LiveAnswersAreRealNotUnsupported) {
  auto inspector = NewInspector();
  Token token = Token::Background();

  Expected<std::vector<InterfaceInfo>> interfaces = inspector->Interfaces(token);
  // Must be an ASSERT, since the loop below dereferences the result.
  ASSERT_THAT(interfaces, Succeeds());
  bool loopback_v4 = false;
  for (const InterfaceInfo& i : *interfaces) {
    SCOPED_TRACE(i.name);
    EXPECT_FALSE(i.name.empty());
    // A text of n bytes has 2n digits and n - 1 separators, 3n - 1 characters in all, so the
    // remainder by 3 is 2: six bytes give 17.
    EXPECT_TRUE(i.hardware_addr.empty() || i.hardware_addr.size() % 3 == 2) << i.hardware_addr;
    for (const IpPrefix& p : i.addrs) {
      // The flag and the prefix must meet on the same interface; either one alone does not count.
      if (i.loopback && p == Prefix("127.0.0.1", 8)) loopback_v4 = true;
    }
  }
  EXPECT_TRUE(loopback_v4) << "no loopback interface with 127.0.0.1/8";

  Expected<std::vector<IpAddr>> resolvers = inspector->DNSResolvers(token);
  ASSERT_THAT(resolvers, Succeeds());
  // An empty list passes, as a host may have no DNS server set.
  for (const IpAddr& r : *resolvers) EXPECT_TRUE(r.IsValid());

  // A host without a default route answers with an error, but never "unsupported".
  Expected<RouteInfo> route = inspector->DefaultRoute(token);
  if (route) {
    EXPECT_TRUE(route->gateway.IsValid());
    // Ties two separate readings together: the route's interface must bear a name that Interfaces
    // listed as well.
    EXPECT_TRUE(std::any_of(interfaces->begin(), interfaces->end(), [&](const InterfaceInfo& i) {
      return i.name == route->interface_name;
    })) << route->interface_name;
  } else {
    EXPECT_FALSE(Is(route.error(), ErrUnsupported)) << route.error().Text();
  }

  // Loopback has no neighbour entry: no address, no error.
  EXPECT_THAT(inspector->GatewayMAC(token, IpAddr::V4(127, 0, 0, 1)), Succeeds());
  EXPECT_EQ(*inspector->GatewayMAC(token, IpAddr::V4(127, 0, 0, 1)), "");
  // A default-constructed address is not valid, so this is refused before the neighbour table is
  // read.
  EXPECT_FALSE(inspector->GatewayMAC(token, IpAddr()).has_value());
}

}  // namespace
}  // namespace corvane::platform
