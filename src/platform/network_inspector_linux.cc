// The Linux inspector reads everything from the kernel's routing netlink (links, addresses,
// routes, neighbours) and the resolver list from /etc/resolv.conf. Each call asks afresh on
// its own socket, so calls from several tasks share nothing.
#include "platform/internal/interface_list.h"
#include "platform/internal/resolv_conf.h"
#include "platform/internal/rtnetlink_linux.h"
#include "platform/network_inspector.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <map>

namespace corvane::platform {
namespace {

using internal::NetlinkDump;
using internal::NetlinkMessage;

constexpr const char* kResolvConf = "/etc/resolv.conf";
// Far beyond any real resolver file; a bound so that a strange file cannot eat memory.
constexpr size_t kResolvConfLimit = 1 << 20;

// The span only points at the header, so the header must outlive its use; the callers below pass a
// local that lives through the NetlinkDump call.
template <typename Header>
std::span<const uint8_t> asBytes(const Header& header) {
  return {reinterpret_cast<const uint8_t*>(&header), sizeof header};
}

// The whole file, or nothing at all when it does not exist.
Expected<std::optional<std::string>> readSmallFile(const char* path, size_t limit) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Only a missing file counts as "nothing"; a file that exists but cannot be opened, for lack
    // of permission for example, is an error.
    if (errno == ENOENT) return std::optional<std::string>();
    return Unexpected(Error::FromErrno(errno, fmt::format("read {}", path)));
  }
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal interrupted the read before any data came, so it is simply tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first because close may overwrite errno.
      int e = errno;
      ::close(fd);
      return Unexpected(Error::FromErrno(e, fmt::format("read {}", path)));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    // Checked after each append, so the text can pass the limit by at most one buffer before the
    // read is given up. A file of exactly the limit is accepted.
    if (text.size() > limit) {
      ::close(fd);
      return Unexpected(Error(fmt::format("read {}: larger than {} bytes", path, limit)));
    }
  }
  ::close(fd);
  return std::optional<std::string>(std::move(text));
}

Expected<std::string> interfaceName(uint32_t index) {
  char name[IF_NAMESIZE] = {};
  if (::if_indextoname(index, name) == nullptr) {
    return Unexpected(Error::FromErrno(errno, fmt::format("name of interface {}", index)));
  }
  return std::string(name);
}

// A zone is an interface name, or its index in decimal; 0 when neither names one.
uint32_t zoneIndex(const std::string& zone) {
  if (zone.empty()) return 0;
  // The name is tried before the number, so an interface that is really called "3" wins over index
  // 3.
  if (unsigned index = ::if_nametoindex(zone.c_str())) return index;
  uint32_t index = 0;
  auto [end, ec] = std::from_chars(zone.data(), zone.data() + zone.size(), index);
  // The number must fill the whole text: "3" gives 3, "3x" gives 0. Whether an interface with that
  // index exists is not checked here.
  if (ec != std::errc() || end != zone.data() + zone.size()) return 0;
  return index;
}

// Tests for fe80::/10: the first byte must be fe and the top two bits of the second must be 10.
// fe9a:: passes because 9a & c0 is 80; fec0:: does not because c0 & c0 is c0.
bool isLinkLocal6(const IpAddr& addr) {
  auto b = addr.As16();
  return addr.Is6() && b[0] == 0xfe && (b[1] & 0xc0) == 0x80;
}

// Asks the kernel for one family's routes and keeps those that ParseRoute accepts. Other message
// types and entries it rejects are skipped silently; only a failed dump is an error.
Expected<std::vector<internal::RouteEntry>> routesOf(uint8_t family) {
  rtmsg request{};
  request.rtm_family = family;
  Expected<std::vector<NetlinkMessage>> messages = NetlinkDump(RTM_GETROUTE, asBytes(request));
  if (!messages) return Unexpected(Wrap(messages.error(), "read routes"));
  std::vector<internal::RouteEntry> routes;
  for (const NetlinkMessage& m : *messages) {
    if (m.type != RTM_NEWROUTE) continue;
    if (auto route = internal::ParseRoute(m.payload)) routes.push_back(std::move(*route));
  }
  return routes;
}

// The neighbour table of `addr`'s family, with the address's bytes and the interface its
// zone names (0 for none); known_zone is false for a zone that names no interface.
struct NeighbourTable {
  std::vector<internal::NeighEntry> entries;
  std::vector<uint8_t> dst;
  uint32_t index = 0;
  bool known_zone = true;
};

// Gathers what GatewayMAC and Neighbour both need: the whole table of one family, plus the address
// bytes and interface index to match against it. Picking the entry is left to the caller.
Expected<NeighbourTable> neighbours(const IpAddr& address) {
  NeighbourTable t;
  IpAddr addr = address.Unmap();
  if (addr.Is4()) {
    auto b = addr.As4();
    t.dst.assign(b.begin(), b.end());
  } else {
    auto b = addr.As16();
    t.dst.assign(b.begin(), b.end());
  }
  t.index = zoneIndex(addr.Zone());
  // Index 0 alone would be ambiguous, as it also stands for an address without a zone. The flag
  // separates the two cases, and the kernel is not asked.
  if (!addr.Zone().empty() && t.index == 0) {
    t.known_zone = false;
    return t;
  }
  ndmsg request{};
  request.ndm_family = addr.Is4() ? AF_INET : AF_INET6;
  Expected<std::vector<NetlinkMessage>> messages = NetlinkDump(RTM_GETNEIGH, asBytes(request));
  if (!messages) return Unexpected(Wrap(messages.error(), "read neighbours"));
  for (const NetlinkMessage& m : *messages) {
    if (m.type != RTM_NEWNEIGH) continue;
    if (auto entry = internal::ParseNeigh(m.payload)) t.entries.push_back(std::move(*entry));
  }
  return t;
}

// Holds no fields, so its const methods can run side by side. The netlink methods follow one
// pattern: dump a table, keep the messages of the expected type, parse each payload, and let an
// internal helper choose or convert.
class LinuxInspector final : public NetworkInspector {
 public:
  Expected<std::vector<IpAddr>> DNSResolvers(const Token&) const override {
    Expected<std::optional<std::string>> text = readSmallFile(kResolvConf, kResolvConfLimit);
    if (!text) return Unexpected(text.error());
    if (!*text) return std::vector<IpAddr>();  // no file: no resolver known
    return internal::ParseResolvConf(**text);
  }

  Expected<RouteInfo> DefaultRoute(const Token&) const override {
    std::optional<internal::RouteEntry> without_gateway;
    // An IPv6 default route is reported only where there is no IPv4 one.
    for (uint8_t family : {AF_INET, AF_INET6}) {
      Expected<std::vector<internal::RouteEntry>> routes = routesOf(family);
      if (!routes) return Unexpected(routes.error());
      std::optional<internal::RouteEntry> chosen = internal::ChooseDefaultRoute(*routes);
      if (!chosen) {
        for (const internal::RouteEntry& r : *routes) {
          // Keeps the first default route without a gateway, for the error text only. The search
          // goes on, so a host whose IPv4 default route has no gateway can still report an IPv6
          // one.
          if (!without_gateway && internal::IsDefaultRoute(r)) without_gateway = r;
        }
        continue;
      }
      Expected<std::string> name = interfaceName(chosen->oif);
      if (!name) return Unexpected(Wrap(name.error(), "default route"));
      std::optional<IpAddr> gateway = internal::AddrFromBytes(chosen->gateway);
      // A link-local address means something only on its own link, so fe80::1 reached over eth0 is
      // returned as fe80::1%eth0. Passed on to GatewayMAC, the zone limits the lookup to that
      // interface.
      if (isLinkLocal6(*gateway)) gateway = IpAddr::V6(gateway->As16(), *name);
      return RouteInfo{.interface_name = *name, .gateway = *gateway};
    }
    // Reached when neither family gave a usable route. A failed name lookup only changes the
    // wording, so the real reason is still reported.
    if (without_gateway) {
      Expected<std::string> name = interfaceName(without_gateway->oif);
      return Unexpected(Error(fmt::format("default route on {} has no gateway",
                                          name ? *name : std::string("unknown interface"))));
    }
    return Unexpected(Error("no default route"));
  }

  Expected<std::string> GatewayMAC(const Token&, const IpAddr& gateway) const override {
    if (!gateway.IsValid()) return Unexpected(Error("gateway mac: no gateway address"));
    auto table = neighbours(gateway);
    if (!table) return Unexpected(table.error());
    if (!table->known_zone) return std::string();  // no such interface
    return internal::FormatHardwareAddr(
        internal::NeighbourAddr(table->entries, table->dst, table->index));
  }

  Expected<NeighbourState> Neighbour(const Token&, const IpAddr& addr) const override {
    if (!addr.IsValid()) return Unexpected(Error("neighbour: no address"));
    auto table = neighbours(addr);
    if (!table) return Unexpected(table.error());
    // A zone that names no interface is an answer here, not an error, just as GatewayMAC gives
    // empty text for it.
    if (!table->known_zone) return NeighbourState::kUnknown;
    return internal::NeighbourStateOf(table->entries, table->dst, table->index);
  }

  Expected<std::vector<InterfaceInfo>> Interfaces(const Token&) const override {
    // Links and addresses come from two separate dumps and are joined by interface index. An
    // address whose index is not among the links is left out of the result.
    ifinfomsg link_request{};
    link_request.ifi_family = AF_UNSPEC;
    Expected<std::vector<NetlinkMessage>> links = NetlinkDump(RTM_GETLINK, asBytes(link_request));
    if (!links) return Unexpected(Wrap(links.error(), "list interfaces"));

    // Addresses that cannot be listed leave every interface without addresses.
    ifaddrmsg addr_request{};
    addr_request.ifa_family = AF_UNSPEC;
    Expected<std::vector<NetlinkMessage>> addrs = NetlinkDump(RTM_GETADDR, asBytes(addr_request));
    std::map<uint32_t, std::vector<internal::HostAddress>> addrs_by_index;
    if (addrs) {
      for (const NetlinkMessage& m : *addrs) {
        if (m.type != RTM_NEWADDR) continue;
        std::optional<internal::AddrEntry> entry = internal::ParseAddr(m.payload);
        if (!entry) continue;
        // The kernel reports a prefix length such as 24; the address's size, 4 or 16 bytes, tells
        // how wide the mask must be.
        std::vector<uint8_t> mask =
            internal::MaskFromPrefixLength(entry->prefix_len, entry->addr.size());
        // The first address of an interface creates its list, and later ones are appended in the
        // order of the dump.
        addrs_by_index[entry->index].push_back({std::move(entry->addr), std::move(mask)});
      }
    }

    std::vector<internal::HostInterface> host;
    for (const NetlinkMessage& m : *links) {
      if (m.type != RTM_NEWLINK) continue;
      std::optional<internal::LinkEntry> link = internal::ParseLink(m.payload);
      if (!link) continue;
      // For a link without addresses, the map lookup below creates an empty list, so the interface
      // is still reported. The lists are moved out, so the map is not to be read after this loop.
      host.push_back(internal::HostInterface{
          .name = link->name,
          .hardware_addr = internal::ReportedHardwareAddr(*link),
          .mtu = link->mtu,
          .up = (link->flags & IFF_UP) != 0,
          .loopback = (link->flags & IFF_LOOPBACK) != 0,
          .addrs = std::move(addrs_by_index[link->index]),
      });
    }
    return internal::ConvertInterfaces(host);
  }
};

}  // namespace

// Each call makes a new inspector, which costs little because it holds no state.
std::shared_ptr<const NetworkInspector> NewInspector() {
  return std::make_shared<LinuxInspector>();
}

}  // namespace corvane::platform
