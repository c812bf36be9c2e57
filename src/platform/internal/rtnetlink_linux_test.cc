/*
 * Checks the netlink parsers and the choices made among their entries without opening a socket.
 * Payload builds message bytes the way the kernel lays them out, and the Parse functions read them
 * back. The tests of the choosing functions skip the bytes and fill in entries directly, mostly as
 * table rows of input and expected result. Hardware addresses are compared in the text form of
 * FormatHardwareAddr, where an empty string means none.
 */
#include "platform/internal/rtnetlink_linux.h"

#include "platform/internal/interface_list.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/if_arp.h>
#include <linux/neighbour.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cstring>

namespace corvane::platform::internal {
namespace {

using Bytes = std::vector<uint8_t>;

// A message payload as the kernel lays it out: the family header, then attributes, each
// padded to four bytes.
class Payload {
 public:
  // Takes any of the kernel's family headers, and also an rtnexthop, which is likewise followed by
  // attributes.
  template <typename Header>
  explicit Payload(const Header& header) {
    Append(&header, sizeof header);
  }
  // The declared length leaves out the padding, as the kernel's does: five data bytes give a
  // length of 9, while Append grows the buffer by 12. Returning the object allows calls to be
  // chained.
  Payload& Attr(uint16_t type, const Bytes& data) {
    rtattr header{static_cast<unsigned short>(RTA_LENGTH(data.size())), type};
    Append(&header, sizeof header);
    Append(data.data(), data.size());
    return *this;
  }
  Payload& U32(uint16_t type, uint32_t value) {
    Bytes data(4);
    std::memcpy(data.data(), &value, 4);
    return Attr(type, data);
  }
  // Adds bytes without an attribute header and without padding, so the data must already be a
  // multiple of four long for a later attribute to start in the right place.
  Payload& Raw(const Bytes& data) {
    bytes_.insert(bytes_.end(), data.begin(), data.end());
    return *this;
  }
  const Bytes& bytes() const { return bytes_; }

 private:
  void Append(const void* data, size_t size) {
    auto p = static_cast<const uint8_t*>(data);
    bytes_.insert(bytes_.end(), p, p + size);
    // Fills with zeros up to the next multiple of four, so whatever is appended next starts
    // aligned.
    bytes_.resize((bytes_.size() + 3) & ~size_t{3}, 0);
  }
  Bytes bytes_;
};

// The destination length stays 0, so together with the unicast type and the main table this
// describes a default route unless a test changes it.
rtmsg RouteHeader(uint8_t family, uint8_t table = RT_TABLE_MAIN) {
  rtmsg r{};
  r.rtm_family = family;
  r.rtm_table = table;
  r.rtm_type = RTN_UNICAST;
  return r;
}

TEST(RtnetlinkTest, ParsesRoutes) {
  // Plain IPv4 default route.
  auto plain = ParseRoute(Payload(RouteHeader(AF_INET))
                              .U32(RTA_TABLE, RT_TABLE_MAIN)
                              .U32(RTA_PRIORITY, 100)
                              .U32(RTA_OIF, 3)
                              .Attr(RTA_GATEWAY, {10, 0, 0, 1})
                              .bytes());
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->family, AF_INET);
  EXPECT_EQ(plain->type, RTN_UNICAST);
  EXPECT_EQ(plain->table, RT_TABLE_MAIN);
  EXPECT_EQ(plain->dst_len, 0);
  EXPECT_EQ(plain->priority, 100u);
  EXPECT_EQ(plain->oif, 3u);
  EXPECT_EQ(plain->gateway, (Bytes{10, 0, 0, 1}));

  // Tables above 255 exist only in RTA_TABLE.
  auto high_table =
      ParseRoute(Payload(RouteHeader(AF_INET, RT_TABLE_COMPAT)).U32(RTA_TABLE, 1000).bytes());
  EXPECT_EQ(high_table->table, 1000u);

  // An IPv4 route through an IPv6 next hop.
  const uint16_t via_family = AF_INET6;
  // Two bytes of family and sixteen of address make 18, so the attribute declares 22 and is padded
  // to 24. The comparison below also shows that the padding does not end up in the gateway.
  Bytes via(2);
  std::memcpy(via.data(), &via_family, 2);
  for (uint8_t b : {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}) via.push_back(b);
  auto via_route = ParseRoute(Payload(RouteHeader(AF_INET)).Attr(RTA_VIA, via).bytes());
  EXPECT_EQ(via_route->gateway, Bytes(via.begin() + 2, via.end()));

  // Multipath: the first next hop that has an address.
  Payload hops(rtnexthop{static_cast<unsigned short>(RTNH_LENGTH(0)), 0, 0, 7});
  // The hop's length must cover its nested attribute: 8 bytes of rtnexthop plus 8 of attribute
  // make 16. The first hop, with nothing nested, is just 8 long.
  rtnexthop second{static_cast<unsigned short>(RTNH_LENGTH(RTA_LENGTH(4))), 0, 0, 8};
  // Hops lie back to back inside one attribute, so the second is built as its own payload and
  // added raw.
  hops.Raw(Payload(second).Attr(RTA_GATEWAY, {192, 0, 2, 1}).bytes());
  auto multipath =
      ParseRoute(Payload(RouteHeader(AF_INET)).Attr(RTA_MULTIPATH, hops.bytes()).bytes());
  // Gateway and interface must both come from the second hop; interface 7 here would mean that the
  // hop without an address had been used.
  EXPECT_EQ(multipath->gateway, (Bytes{192, 0, 2, 1}));
  EXPECT_EQ(multipath->oif, 8u);

  // An attribute claiming more than is there ends the list, keeping what came before.
  Bytes cut = Payload(RouteHeader(AF_INET)).U32(RTA_OIF, 4).bytes();
  // Claims 200 bytes where only its own four remain. Its type is RTA_GATEWAY, so accepting it in
  // any form could show up in the gateway checked below.
  rtattr liar{200, RTA_GATEWAY};
  cut.insert(cut.end(), reinterpret_cast<uint8_t*>(&liar),
             reinterpret_cast<uint8_t*>(&liar) + sizeof liar);
  auto truncated = ParseRoute(cut);
  ASSERT_TRUE(truncated);
  EXPECT_EQ(truncated->oif, 4u);
  EXPECT_TRUE(truncated->gateway.empty());

  // Three bytes cannot hold the 12-byte rtmsg, which is the one case in which ParseRoute returns
  // nothing.
  EXPECT_FALSE(ParseRoute(Bytes{AF_INET, 0, 0}));
}

TEST(RtnetlinkTest, ParsesLinksAddressesAndNeighbours) {
  ifinfomsg link_header{};
  link_header.ifi_type = ARPHRD_ETHER;
  link_header.ifi_index = 2;
  link_header.ifi_flags = IFF_UP | IFF_BROADCAST;
  auto link = ParseLink(Payload(link_header)
                            .Attr(IFLA_IFNAME, {'e', 't', 'h', '0', 0})
                            .U32(IFLA_MTU, 9000)
                            .Attr(IFLA_ADDRESS, {0x3c, 0x7c, 0x3f, 0x1a, 0x0b, 0x9e})
                            .bytes());
  ASSERT_TRUE(link);
  // The attribute carries five bytes, and the closing zero must not become part of the name.
  EXPECT_EQ(link->name, "eth0");
  EXPECT_EQ(link->index, 2u);
  EXPECT_EQ(link->mtu, 9000u);
  EXPECT_EQ(link->flags, static_cast<uint32_t>(IFF_UP | IFF_BROADCAST));
  EXPECT_EQ(FormatHardwareAddr(ReportedHardwareAddr(*link)), "3c:7c:3f:1a:0b:9e");

  ifaddrmsg addr_header{};
  addr_header.ifa_family = AF_INET;
  addr_header.ifa_prefixlen = 32;
  addr_header.ifa_index = 5;
  // On a point-to-point link IFA_ADDRESS is the peer; the interface's own is IFA_LOCAL.
  auto ptp = ParseAddr(
      Payload(addr_header).Attr(IFA_ADDRESS, {10, 0, 0, 2}).Attr(IFA_LOCAL, {10, 0, 0, 1}).bytes());
  ASSERT_TRUE(ptp);
  EXPECT_EQ(ptp->addr, (Bytes{10, 0, 0, 1}));
  EXPECT_EQ(ptp->index, 5u);
  EXPECT_EQ(ptp->prefix_len, 32);
  auto only_address = ParseAddr(Payload(addr_header).Attr(IFA_ADDRESS, {10, 0, 0, 2}).bytes());
  EXPECT_EQ(only_address->addr, (Bytes{10, 0, 0, 2}));
  // With neither attribute there is no address to report, so the whole entry is refused even
  // though its header is complete.
  EXPECT_FALSE(ParseAddr(Payload(addr_header).bytes()));

  ndmsg neigh_header{};
  neigh_header.ndm_family = AF_INET;
  neigh_header.ndm_ifindex = 2;
  neigh_header.ndm_state = NUD_PERMANENT;
  auto neigh = ParseNeigh(Payload(neigh_header)
                              .Attr(NDA_DST, {10, 0, 0, 1})
                              .Attr(NDA_LLADDR, {2, 0, 0, 0, 0, 1})
                              .bytes());
  ASSERT_TRUE(neigh);
  EXPECT_EQ(neigh->index, 2u);
  EXPECT_EQ(neigh->state, NUD_PERMANENT);
  EXPECT_EQ(neigh->dst, (Bytes{10, 0, 0, 1}));
  EXPECT_EQ(neigh->lladdr, (Bytes{2, 0, 0, 0, 0, 1}));
}

TEST(RtnetlinkTest, ReportedHardwareAddr) {
  struct Case {
    std::string_view name;
    uint16_t type;
    Bytes address;
    std::string want;
  };
  // Each rejecting rule is tried by itself: the tunnel rows hold non-zero bytes, so only the type
  // can rule them out, while the loopback row has an accepted type and fails on its zeros. The
  // eight-byte row shows that no length of six is assumed.
  const Case kCases[] = {
      {"ethernet", ARPHRD_ETHER, {0x02, 0, 0, 0, 0, 0x01}, "02:00:00:00:00:01"},
      {"loopback zeros", ARPHRD_LOOPBACK, Bytes(6, 0), ""},
      {"none", ARPHRD_NONE, {}, ""},
      {"ipip tunnel local address", ARPHRD_TUNNEL, {192, 0, 2, 1}, ""},
      {"gre tunnel", ARPHRD_IPGRE, {192, 0, 2, 1}, ""},
      {"ip6 tunnel", ARPHRD_TUNNEL6, Bytes(16, 1), ""},
      {"eight bytes", ARPHRD_IEEE1394, {1, 2, 3, 4, 5, 6, 7, 8}, "01:02:03:04:05:06:07:08"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    LinkEntry link;
    link.type = c.type;
    link.address = c.address;
    EXPECT_EQ(FormatHardwareAddr(ReportedHardwareAddr(link)), c.want);
  }
}

TEST(RtnetlinkTest, ChooseDefaultRoute) {
  auto route = [](uint32_t priority, Bytes gateway, uint32_t oif) {
    RouteEntry r;
    r.family = AF_INET;
    r.type = RTN_UNICAST;
    r.table = RT_TABLE_MAIN;
    r.priority = priority;
    r.gateway = std::move(gateway);
    r.oif = oif;
    return r;
  };
  // These routes have metric 0 and would beat the real one if what rules them out were overlooked.
  // Interface 9 marks them, so a wrong pick is plain from the reported number.
  RouteEntry other_table = route(0, {10, 0, 0, 9}, 9);
  other_table.table = 100;
  RouteEntry unreachable = route(0, {}, 9);
  unreachable.type = RTN_UNREACHABLE;
  RouteEntry subnet = route(0, {10, 0, 0, 9}, 9);
  subnet.dst_len = 24;
  RouteEntry no_gateway = route(0, {}, 9);

  struct Case {
    std::string_view name;
    std::vector<RouteEntry> routes;
    std::optional<uint32_t> want_oif;
  };
  const Case kCases[] = {
      {"none", {}, std::nullopt},
      {"one", {route(0, {10, 0, 0, 1}, 2)}, 2},
      {"lowest metric wins",
       {route(600, {10, 0, 0, 1}, 2), route(100, {10, 0, 1, 1}, 3), route(300, {10, 0, 2, 1}, 4)},
       3},
      {"first of equals", {route(5, {10, 0, 0, 1}, 2), route(5, {10, 0, 1, 1}, 3)}, 2},
      {"ignored kinds", {other_table, unreachable, subnet, no_gateway}, std::nullopt},
      {"ignored kinds beside a real one",
       {other_table, unreachable, route(900, {10, 0, 0, 1}, 2), subnet, no_gateway},
       2},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::optional<RouteEntry> got = ChooseDefaultRoute(c.routes);
    // Ends the test on a mismatch, so below this line want_oif holds a value whenever a route was
    // found.
    ASSERT_EQ(got.has_value(), c.want_oif.has_value());
    if (got) {
      EXPECT_EQ(got->oif, *c.want_oif);
    }
  }
  // The table cannot tell why a route was passed over. These two checks do: the one without a
  // gateway is still a default route, whereas the unreachable one fails on its type, not merely on
  // its missing gateway.
  EXPECT_TRUE(IsDefaultRoute(no_gateway));
  EXPECT_FALSE(IsDefaultRoute(unreachable));
}

TEST(RtnetlinkTest, NeighbourAddr) {
  const Bytes gw = {10, 0, 0, 1};
  const Bytes mac = {2, 0, 0, 0, 0, 1};
  // The values are given by position, so this depends on the order of the fields in NeighEntry.
  auto entry = [](Bytes dst, uint32_t index, uint16_t state, Bytes lladdr) {
    return NeighEntry{index, state, std::move(dst), std::move(lladdr)};
  };
  struct Case {
    std::string_view name;
    std::vector<NeighEntry> entries;
    uint32_t index;
    std::string want;
  };
  // The failed rows carry a well-formed address, so only the state can rule them out, and the
  // all-zero row has a usable state, so only its address can. Where two links are listed, the one
  // made of nines is the wrong answer and comes first, so taking the first match for the
  // destination would fail.
  const Case kCases[] = {
      {"none", {}, 0, ""},
      {"reachable", {entry(gw, 2, NUD_REACHABLE, mac)}, 0, "02:00:00:00:00:01"},
      {"stale still names it", {entry(gw, 2, NUD_STALE, mac)}, 0, "02:00:00:00:00:01"},
      {"permanent", {entry(gw, 2, NUD_PERMANENT, mac)}, 0, "02:00:00:00:00:01"},
      {"incomplete", {entry(gw, 2, NUD_INCOMPLETE, {})}, 0, ""},
      {"failed keeps an old address", {entry(gw, 2, NUD_FAILED, mac)}, 0, ""},
      {"zero address", {entry(gw, 2, NUD_NOARP, Bytes(6, 0))}, 0, ""},
      {"other address", {entry({10, 0, 0, 2}, 2, NUD_REACHABLE, mac)}, 0, ""},
      {"failed entry on one link, good on another",
       {entry(gw, 2, NUD_FAILED, {9, 9, 9, 9, 9, 9}), entry(gw, 3, NUD_REACHABLE, mac)},
       0,
       "02:00:00:00:00:01"},
      {"zone picks the interface",
       {entry(gw, 2, NUD_REACHABLE, {9, 9, 9, 9, 9, 9}), entry(gw, 3, NUD_REACHABLE, mac)},
       3,
       "02:00:00:00:00:01"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FormatHardwareAddr(NeighbourAddr(c.entries, gw, c.index)), c.want);
  }
}

TEST(RtnetlinkTest, NeighbourStateOf) {
  const Bytes gw = {10, 0, 0, 1};
  const Bytes mac = {2, 0, 0, 0, 0, 1};
  // The destination and link-layer address are the same in these entries, because only the state
  // and the interface should decide the result.
  auto entry = [&](uint32_t index, uint16_t state) { return NeighEntry{index, state, gw, mac}; };
  using S = NeighbourState;
  struct Case {
    std::string_view name;
    std::vector<NeighEntry> entries;
    uint32_t index;
    S want;
  };
  // The last row asks for interface 3 and expects kFailed although interface 2 is reachable:
  // filtering by interface comes before ranking. With index 0 the same entries would give
  // kReachable.
  const Case kCases[] = {
      {"no entry", {}, 0, S::kUnknown},
      {"other address", {NeighEntry{2, NUD_REACHABLE, {10, 0, 0, 2}, mac}}, 0, S::kUnknown},
      {"reachable", {entry(2, NUD_REACHABLE)}, 0, S::kReachable},
      {"static", {entry(2, NUD_PERMANENT)}, 0, S::kReachable},
      {"stale", {entry(2, NUD_STALE)}, 0, S::kUnconfirmed},
      {"being checked", {entry(2, NUD_PROBE)}, 0, S::kUnconfirmed},
      {"delayed check", {entry(2, NUD_DELAY)}, 0, S::kUnconfirmed},
      {"failed", {entry(2, NUD_FAILED)}, 0, S::kFailed},
      {"asking", {entry(2, NUD_INCOMPLETE)}, 0, S::kFailed},
      {"the most hopeful link wins",
       {entry(2, NUD_FAILED), entry(3, NUD_STALE)},
       0,
       S::kUnconfirmed},
      {"zone picks the interface", {entry(2, NUD_REACHABLE), entry(3, NUD_FAILED)}, 3, S::kFailed},
  };
  for (const Case& c : kCases) {
    // Names the table row in a failure message, which would otherwise point only at the shared
    // line below.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(NeighbourStateOf(c.entries, gw, c.index), c.want);
  }
}

}  // namespace
}  // namespace corvane::platform::internal
