/*
 * Converts between the program's address-and-port values and the socket structures that the system
 * and libcurl work with, and builds the errors for closed and timed-out operations. toSockAddr and
 * fromSockAddr are the two directions: ports change byte order on the way, and IPv6 zones pass
 * through zoneIndex going out and zoneName coming in. unmapInPlace works directly on libcurl's own
 * structure. No state is kept between calls.
 */
#include "platform/internal/sockaddr.h"

#include "base/errors.h"

#include <array>
#include <charconv>
#include <cstring>

namespace corvane::platform::internal {

uint32_t zoneIndex(const std::string& zone) {
  if (zone.empty()) return 0;
  uint32_t index = 0;
  // Text that is a number to its last character is returned without asking the system: "2" gives
  // 2, while "2x" stops early and is looked up as a name.
  auto [end, ec] = std::from_chars(zone.data(), zone.data() + zone.size(), index);
  if (ec == std::errc() && end == zone.data() + zone.size()) return index;
  return ::if_nametoindex(zone.c_str());
}

std::string zoneName(uint32_t index) {
  if (index == 0) return {};
  // One more than IF_NAMESIZE: Windows' limit does not count the terminating zero.
  char name[IF_NAMESIZE + 1] = {};
  if (::if_indextoname(index, name) != nullptr) return name;
  // The decimal text keeps the scope, since zoneIndex turns it back into the same number.
  return std::to_string(index);
}

Expected<SockAddr> toSockAddr(const AddrPort& ap, int family, std::string_view op) {
  SockAddr out;
  IpAddr addr = ap.addr;
  if (family == AF_INET) {
    addr = addr.Unmap();
    if (!addr.Is4()) {
      return Unexpected(familyError(fmt::format("{} {}: IPv4 socket", op, ap.ToString())));
    }
    auto* sin = reinterpret_cast<sockaddr_in*>(&out.storage);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(ap.port);
    auto b = addr.As4();
    std::memcpy(&sin->sin_addr, b.data(), 4);
    out.len = sizeof(sockaddr_in);
    return out;
  }
  if (!addr.IsValid()) {
    return Unexpected(familyError(fmt::format("{} {}", op, ap.ToString())));
  }
  auto* sin6 = reinterpret_cast<sockaddr_in6*>(&out.storage);
  sin6->sin6_family = AF_INET6;
  sin6->sin6_port = htons(ap.port);
  auto b = addr.As16();
  std::memcpy(&sin6->sin6_addr, b.data(), 16);
  sin6->sin6_scope_id = zoneIndex(addr.Zone());
  out.len = sizeof(sockaddr_in6);
  return out;
}

AddrPort fromSockAddr(const sockaddr_storage& ss) {
  // A family other than the two below returns this default value, with no error.
  AddrPort out;
  if (ss.ss_family == AF_INET) {
    const auto* sin = reinterpret_cast<const sockaddr_in*>(&ss);
    std::array<uint8_t, 4> b;
    std::memcpy(b.data(), &sin->sin_addr, 4);
    out.addr = IpAddr::V4(b);
    out.port = ntohs(sin->sin_port);
  } else if (ss.ss_family == AF_INET6) {
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    std::array<uint8_t, 16> b;
    std::memcpy(b.data(), &sin6->sin6_addr, 16);
    out.addr = IpAddr::V6(b, zoneName(sin6->sin6_scope_id));
    out.port = ntohs(sin6->sin6_port);
  }
  return out;
}

Error closedError(std::string_view op) { return Wrap(ErrClosed, op); }

Error timeoutError(std::string_view op) {
  return Error::System(std::make_error_code(std::errc::timed_out),
                       fmt::format("{}: i/o timeout", op))
      .MarkTimeout(true);
}

void unmapInPlace(curl_sockaddr* address) {
  if (address->family != AF_INET6) return;
  sockaddr_in6 sin6;
  std::memcpy(&sin6, &address->addr, sizeof(sin6));
  std::array<uint8_t, 16> b;
  std::memcpy(b.data(), &sin6.sin6_addr, 16);
  IpAddr ip = IpAddr::V6(b).Unmap();
  if (!ip.Is4()) return;
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  // Copied without htons because both structures hold the port in network byte order.
  sin.sin_port = sin6.sin6_port;
  auto v4 = ip.As4();
  std::memcpy(&sin.sin_addr, v4.data(), 4);
  std::memcpy(&address->addr, &sin, sizeof(sin));
  // Family and length must change together with the bytes, which now hold the shorter IPv4
  // structure.
  address->family = AF_INET;
  address->addrlen = sizeof(sin);
}

}  // namespace corvane::platform::internal
