/*
 * Asks the Linux kernel for its routing tables over a netlink socket and turns the raw replies
 * into plain entries. NetlinkDump runs a whole request on a fresh socket, ReadDumpDatagram splits
 * each received datagram into messages, and the Parse functions decode one message payload each.
 * The remaining functions choose among decoded entries and touch no socket. Kernel structures are
 * copied out of the byte buffers with memcpy, so the buffers need no particular alignment, and the
 * lengths they declare are checked before use.
 */
#include "platform/internal/rtnetlink_linux.h"

#include "base/errors.h"

#include <linux/if_arp.h>
#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace corvane::platform::internal {
namespace {

// A view into the payload being parsed, valid only as long as those bytes live; the parsers copy
// whatever they keep.
struct Attr {
  uint16_t type;
  std::span<const uint8_t> data;
};

// Rounds up to the four-byte boundary on which the next attribute or hop starts: 9 becomes 12, 8
// stays 8.
constexpr size_t align4(size_t n) { return (n + 3) & ~size_t{3}; }

// The attributes in `bytes`, stopping at the first one whose length does not fit.
std::vector<Attr> parseAttrs(std::span<const uint8_t> bytes) {
  std::vector<Attr> out;
  while (bytes.size() >= sizeof(rtattr)) {
    rtattr header;
    std::memcpy(&header, bytes.data(), sizeof header);
    // A length below the header size would make the subtraction below wrap around, and a length of
    // 0 would keep the loop on the same spot forever.
    if (header.rta_len < sizeof(rtattr) || header.rta_len > bytes.size()) break;
    // The top bits of the type are flags, not part of the number; they are masked off so that
    // comparisons with the plain constants work.
    out.push_back({static_cast<uint16_t>(header.rta_type & NLA_TYPE_MASK),
                   bytes.subspan(sizeof(rtattr), header.rta_len - sizeof(rtattr))});
    size_t next = align4(header.rta_len);
    // The last attribute may come without its padding, so the rounded length can pass the end: a
    // length of 9 in 9 remaining bytes gives 12. Leaving here keeps subspan within range.
    if (next >= bytes.size()) break;
    bytes = bytes.subspan(next);
  }
  return out;
}

// The family header at the start of a payload, and the attributes after it.
template <typename Header>
std::optional<Header> readHeader(std::span<const uint8_t> payload, std::vector<Attr>& attrs) {
  if (payload.size() < sizeof(Header)) return std::nullopt;
  Header header;
  std::memcpy(&header, payload.data(), sizeof header);
  size_t start = align4(sizeof(Header));
  // A payload that holds nothing but the family header is valid and yields no attributes; only a
  // payload too short for the header is refused.
  attrs = start < payload.size() ? parseAttrs(payload.subspan(start)) : std::vector<Attr>{};
  return header;
}

std::vector<uint8_t> bytesOf(std::span<const uint8_t> data) { return {data.begin(), data.end()}; }

// Reads the value in host byte order. Fewer than four bytes give 0, and bytes beyond the fourth
// are ignored.
uint32_t u32Of(std::span<const uint8_t> data) {
  uint32_t v = 0;
  if (data.size() >= sizeof v) std::memcpy(&v, data.data(), sizeof v);
  return v;
}

// RTA_VIA: an address family followed by the address.
std::vector<uint8_t> viaAddress(std::span<const uint8_t> data) {
  // Without at least one byte after the family there is no address, and both callers take the
  // empty result as no gateway. The family itself is dropped; ChooseDefaultRoute later goes by the
  // length alone.
  if (data.size() <= sizeof(uint16_t)) return {};
  return bytesOf(data.subspan(sizeof(uint16_t)));
}

// The first next hop with an address in an RTA_MULTIPATH list.
void firstMultipathHop(std::span<const uint8_t> data, RouteEntry& route) {
  while (data.size() >= sizeof(rtnexthop)) {
    rtnexthop hop;
    std::memcpy(&hop, data.data(), sizeof hop);
    // Each hop's length covers its own nested attributes, so after a bad length the start of the
    // next hop is unknown. The walk ends there and leaves the route unchanged.
    if (hop.rtnh_len < sizeof(rtnexthop) || hop.rtnh_len > data.size()) return;
    for (const Attr& a :
         parseAttrs(data.subspan(sizeof(rtnexthop), hop.rtnh_len - sizeof(rtnexthop)))) {
      std::vector<uint8_t> gateway;
      if (a.type == RTA_GATEWAY) gateway = bytesOf(a.data);
      if (a.type == RTA_VIA) gateway = viaAddress(a.data);
      if (!gateway.empty()) {
        route.gateway = std::move(gateway);
        // The interface must come from the same hop as the gateway, because the address is reached
        // through that hop's link.
        route.oif = static_cast<uint32_t>(hop.rtnh_ifindex);
        return;
      }
    }
    size_t next = align4(hop.rtnh_len);
    if (next >= data.size()) return;
    data = data.subspan(next);
  }
}

// Owns the descriptor, so that each return after opening closes it. Copying is deleted because two
// owners would close the same number twice, and the second close could hit an unrelated
// descriptor.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// The kernel's errors are the negated errno values 1 to 4095 (MAX_ERRNO).
constexpr int kMaxErrno = 4095;
constexpr uint32_t kSeq = 1;  // one request per socket, so one sequence number suffices
constexpr int kDumpAttempts = 5;

// One dump; `interrupted` reports that the kernel's tables changed while it was taken.
Expected<std::vector<NetlinkMessage>> dumpOnce(uint16_t type, std::span<const uint8_t> body,
                                               bool& interrupted) {
  interrupted = false;
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) {
    int e = errno;
    Error err = Error::FromErrno(e, "open routing socket");
    // These errors mean that the host or its policy does not offer such a socket, so the cause
    // becomes ErrUnsupported. Others, such as running out of descriptors, keep their errno.
    if (e == EAFNOSUPPORT || e == EPROTONOSUPPORT || e == EPERM || e == EACCES) {
      return Unexpected(Error::WithCause(err.Text(), ErrUnsupported));
    }
    return Unexpected(err);
  }
  Socket sock(fd);
  // The kernel answers at once; the limit only keeps a broken host from hanging a check.
  timeval limit{.tv_sec = 5, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);

  // NLMSG_LENGTH adds the 16-byte message header without trailing padding: a 12-byte rtmsg as body
  // makes a request of 28 bytes.
  std::vector<uint8_t> request(NLMSG_LENGTH(body.size()), 0);
  nlmsghdr header{};
  header.nlmsg_len = static_cast<uint32_t>(request.size());
  header.nlmsg_type = type;
  header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  header.nlmsg_seq = kSeq;
  std::memcpy(request.data(), &header, sizeof header);
  std::copy(body.begin(), body.end(), request.begin() + NLMSG_HDRLEN);
  // nl_pid stays 0, which is the kernel's own address.
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) < 0) {
    return Unexpected(Error::FromErrno(errno, "send routing request"));
  }

  std::vector<NetlinkMessage> out;
  std::vector<uint8_t> buf(64 * 1024);
  for (;;) {
    sockaddr_nl from{};
    iovec iov{buf.data(), buf.size()};
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    ssize_t n = ::recvmsg(fd, &msg, 0);
    if (n < 0) {
      // The five-second limit applies to each receive call, not to the whole dump, so after a
      // signal the wait starts anew.
      if (errno == EINTR) continue;
      int e = errno;
      // Running into the receive limit shows up as EAGAIN, which is marked as a timeout to set it
      // apart from other read failures.
      return Unexpected(
          Error::FromErrno(e, "read routing reply").MarkTimeout(e == EAGAIN || e == EWOULDBLOCK));
    }
    // Only the kernel speaks for the routing tables; anything else is not our answer.
    if (from.nl_pid != 0) continue;
    // A datagram larger than the buffer loses its tail, and parsing the rest would pass off an
    // incomplete table as a full one.
    if (msg.msg_flags & MSG_TRUNC) return Unexpected(Error("routing reply truncated"));
    // A dump may span several datagrams, so `out` and `interrupted` carry over from one round to
    // the next until the end message arrives.
    Expected<bool> done =
        ReadDumpDatagram(std::span(buf.data(), static_cast<size_t>(n)), kSeq, out, interrupted);
    if (!done) return Unexpected(done.error());
    if (*done) return out;
  }
}

}  // namespace

// Takes messages off the front of `data`. A false result means the caller has to receive another
// datagram; after an error `out` still holds the messages read before it, which dumpOnce discards.
Expected<bool> ReadDumpDatagram(std::span<const uint8_t> data, uint32_t seq,
                                std::vector<NetlinkMessage>& out, bool& interrupted) {
  while (data.size() >= sizeof(nlmsghdr)) {
    nlmsghdr h;
    std::memcpy(&h, data.data(), sizeof h);
    // The length includes the header, so a smaller one would wrap the subtraction below. Unlike a
    // bad attribute, this fails the whole dump, because the messages behind it cannot be located.
    if (h.nlmsg_len < sizeof(nlmsghdr) || h.nlmsg_len > data.size()) {
      return Unexpected(Error("malformed routing reply"));
    }
    std::span<const uint8_t> payload = data.subspan(NLMSG_HDRLEN, h.nlmsg_len - NLMSG_HDRLEN);
    // The last message may end without padding: 33 bytes round up to 36, and min brings that back
    // to the 33 that exist.
    size_t next = std::min(data.size(), static_cast<size_t>(NLMSG_ALIGN(h.nlmsg_len)));
    // Moving on before the checks lets each `continue` below go straight to the next message.
    data = data.subspan(next);
    if (h.nlmsg_seq != seq) continue;
    // Noted before the type is looked at, so that an end message carrying the flag counts too.
    if (h.nlmsg_flags & NLM_F_DUMP_INTR) interrupted = true;
    if (h.nlmsg_type == NLMSG_DONE) return true;
    if (h.nlmsg_type == NLMSG_ERROR) {
      int code = 0;
      if (payload.size() >= sizeof code) std::memcpy(&code, payload.data(), sizeof code);
      if (code == 0) continue;  // an acknowledgement
      // A negated errno; anything else (INT_MIN would not even negate) is no answer.
      if (code < -kMaxErrno || code > 0) return Unexpected(Error("malformed routing reply"));
      return Unexpected(Error::FromErrno(-code, "routing request"));
    }
    out.push_back({h.nlmsg_type, bytesOf(payload)});
  }
  return false;
}

// Repeats an interrupted dump from scratch, since its entries may mix the state before and after a
// change. Each attempt has its own socket and result, so nothing from a discarded one leaks in. A
// failed dump is returned at once without another try, and the fifth interrupted one in a row
// becomes an error.
Expected<std::vector<NetlinkMessage>> NetlinkDump(uint16_t type, std::span<const uint8_t> body) {
  for (int attempt = 1;; ++attempt) {
    bool interrupted = false;
    Expected<std::vector<NetlinkMessage>> messages = dumpOnce(type, body, interrupted);
    if (!messages || !interrupted) return messages;
    if (attempt == kDumpAttempts) {
      return Unexpected(Error("routing tables kept changing while being read"));
    }
  }
}

// Attributes that are absent leave the defaults of LinkEntry, so an empty name or an mtu of 0
// means the kernel did not give one.
std::optional<LinkEntry> ParseLink(std::span<const uint8_t> payload) {
  std::vector<Attr> attrs;
  std::optional<ifinfomsg> header = readHeader<ifinfomsg>(payload, attrs);
  if (!header) return std::nullopt;
  LinkEntry link;
  link.index = static_cast<uint32_t>(header->ifi_index);
  link.type = header->ifi_type;
  link.flags = header->ifi_flags;
  for (const Attr& a : attrs) {
    switch (a.type) {
      case IFLA_IFNAME: {
        // The name is sent with a terminating zero that must not end up in the string; if there is
        // none, find returns the end and all bytes are taken.
        auto end = std::find(a.data.begin(), a.data.end(), uint8_t{0});
        link.name.assign(a.data.begin(), end);
        break;
      }
      case IFLA_ADDRESS:
        link.address = bytesOf(a.data);
        break;
      case IFLA_MTU:
        link.mtu = u32Of(a.data);
        break;
      default:
        break;
    }
  }
  return link;
}

std::optional<AddrEntry> ParseAddr(std::span<const uint8_t> payload) {
  std::vector<Attr> attrs;
  std::optional<ifaddrmsg> header = readHeader<ifaddrmsg>(payload, attrs);
  if (!header) return std::nullopt;
  AddrEntry entry;
  entry.index = header->ifa_index;
  entry.prefix_len = header->ifa_prefixlen;
  std::vector<uint8_t> address, local;
  for (const Attr& a : attrs) {
    if (a.type == IFA_ADDRESS) address = bytesOf(a.data);
    if (a.type == IFA_LOCAL) local = bytesOf(a.data);
  }
  // Decided after the loop, so the order in which the two attributes arrive does not matter. An
  // entry with neither is dropped, as it names no address.
  entry.addr = local.empty() ? std::move(address) : std::move(local);
  if (entry.addr.empty()) return std::nullopt;
  return entry;
}

std::optional<RouteEntry> ParseRoute(std::span<const uint8_t> payload) {
  std::vector<Attr> attrs;
  std::optional<rtmsg> header = readHeader<rtmsg>(payload, attrs);
  if (!header) return std::nullopt;
  RouteEntry route;
  route.family = header->rtm_family;
  route.type = header->rtm_type;
  route.table = header->rtm_table;
  route.dst_len = header->rtm_dst_len;
  // Set aside until all attributes are read, because a gateway on the route itself takes
  // precedence even if it comes after the multipath list.
  std::span<const uint8_t> multipath;
  for (const Attr& a : attrs) {
    switch (a.type) {
      case RTA_TABLE:  // tables above 255 are named only here
        route.table = u32Of(a.data);
        break;
      case RTA_PRIORITY:
        route.priority = u32Of(a.data);
        break;
      case RTA_OIF:
        route.oif = u32Of(a.data);
        break;
      case RTA_GATEWAY:
        route.gateway = bytesOf(a.data);
        break;
      case RTA_VIA:
        route.gateway = viaAddress(a.data);
        break;
      case RTA_MULTIPATH:
        multipath = a.data;
        break;
      default:
        break;
    }
  }
  if (route.gateway.empty() && !multipath.empty()) firstMultipathHop(multipath, route);
  return route;
}

// A missing destination or link-layer address leaves that field empty rather than refusing the
// entry; its state can still matter to NeighbourStateOf.
std::optional<NeighEntry> ParseNeigh(std::span<const uint8_t> payload) {
  std::vector<Attr> attrs;
  std::optional<ndmsg> header = readHeader<ndmsg>(payload, attrs);
  if (!header) return std::nullopt;
  NeighEntry entry;
  entry.index = static_cast<uint32_t>(header->ndm_ifindex);
  entry.state = header->ndm_state;
  for (const Attr& a : attrs) {
    if (a.type == NDA_DST) entry.dst = bytesOf(a.data);
    if (a.type == NDA_LLADDR) entry.lladdr = bytesOf(a.data);
  }
  return entry;
}

std::vector<uint8_t> ReportedHardwareAddr(const LinkEntry& link) {
  switch (link.type) {
    case ARPHRD_TUNNEL:
    case ARPHRD_IPGRE:
    case ARPHRD_SIT:
    case ARPHRD_TUNNEL6:
    case ARPHRD_IP6GRE:
      return {};
    default:
      break;
  }
  bool all_zero =
      std::all_of(link.address.begin(), link.address.end(), [](uint8_t b) { return b == 0; });
  return all_zero ? std::vector<uint8_t>{} : link.address;
}

// A gateway is not required here, so a default route straight out of an interface counts, although
// ChooseDefaultRoute passes it over.
bool IsDefaultRoute(const RouteEntry& route) {
  return route.table == RT_TABLE_MAIN && route.type == RTN_UNICAST && route.dst_len == 0;
}

std::optional<RouteEntry> ChooseDefaultRoute(std::span<const RouteEntry> routes) {
  const RouteEntry* best = nullptr;
  for (const RouteEntry& r : routes) {
    if (!IsDefaultRoute(r)) continue;
    if (r.gateway.size() != 4 && r.gateway.size() != 16) continue;
    // The strict comparison keeps the earlier of two equal metrics: with 600, 100, 100 the second
    // route is chosen. A route without RTA_PRIORITY has metric 0 and so beats any positive one.
    if (best == nullptr || r.priority < best->priority) best = &r;
  }
  if (best == nullptr) return std::nullopt;
  return *best;
}

std::vector<uint8_t> NeighbourAddr(std::span<const NeighEntry> entries,
                                   std::span<const uint8_t> dst, uint32_t index) {
  // Incomplete, failed and NUD_NONE entries name no address, or one that no longer holds.
  constexpr uint16_t kResolved =
      NUD_REACHABLE | NUD_STALE | NUD_DELAY | NUD_PROBE | NUD_PERMANENT | NUD_NOARP;
  for (const NeighEntry& n : entries) {
    // With both ends given, std::equal compares lengths too, so a 4-byte address cannot match the
    // start of a 16-byte one.
    if (!std::equal(n.dst.begin(), n.dst.end(), dst.begin(), dst.end())) continue;
    if (index != 0 && n.index != index) continue;
    if ((n.state & kResolved) == 0) continue;
    // all_of is true for an empty range, so this also passes over entries that have no link-layer
    // address.
    if (std::all_of(n.lladdr.begin(), n.lladdr.end(), [](uint8_t b) { return b == 0; })) {
      continue;
    }
    return n.lladdr;
  }
  return {};
}

NeighbourState NeighbourStateOf(std::span<const NeighEntry> entries, std::span<const uint8_t> dst,
                                uint32_t index) {
  // The order of hope: confirmed beats unconfirmed beats failed.
  auto rank = [](NeighbourState s) {
    switch (s) {
      case NeighbourState::kReachable:
        return 3;
      case NeighbourState::kUnconfirmed:
        return 2;
      case NeighbourState::kFailed:
        return 1;
      case NeighbourState::kUnknown:
        break;
    }
    return 0;
  };
  NeighbourState best = NeighbourState::kUnknown;
  for (const NeighEntry& n : entries) {
    if (!std::equal(n.dst.begin(), n.dst.end(), dst.begin(), dst.end())) continue;
    if (index != 0 && n.index != index) continue;
    NeighbourState s = NeighbourState::kUnknown;
    // The state is a bit mask, tested from the strongest group down. NUD_NONE has no bits set,
    // matches no branch and stays kUnknown.
    if ((n.state & (NUD_REACHABLE | NUD_PERMANENT | NUD_NOARP)) != 0) {
      s = NeighbourState::kReachable;
    } else if ((n.state & (NUD_STALE | NUD_DELAY | NUD_PROBE)) != 0) {
      s = NeighbourState::kUnconfirmed;
    } else if ((n.state & (NUD_FAILED | NUD_INCOMPLETE)) != 0) {
      s = NeighbourState::kFailed;
    }
    // Only a strictly higher rank replaces the best so far: failed (1) followed by stale (2) gives
    // kUnconfirmed, and the reverse order gives the same.
    if (rank(s) > rank(best)) best = s;
  }
  return best;
}

}  // namespace corvane::platform::internal
