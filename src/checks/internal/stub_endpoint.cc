/*
 * Turns a name server's address and port into the raw sockaddr that socket calls take, picking the
 * IPv4 or IPv6 layout and setting len to that layout's size.
 */
#include "checks/internal/stub_endpoint.h"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>

namespace corvane::checks::internal {

Expected<SockAddr> toSockAddr(const AddrPort& ap) {
  SockAddr out;
  if (ap.addr.Is4()) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&out.storage);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(ap.port);
    auto bytes = ap.addr.As4();
    std::memcpy(&sin->sin_addr, bytes.data(), bytes.size());
    out.len = sizeof(sockaddr_in);
    return out;
  }
  if (!ap.addr.Is6()) return Unexpected(Error("invalid name server address"));
  auto* sin6 = reinterpret_cast<sockaddr_in6*>(&out.storage);
  sin6->sin6_family = AF_INET6;
  sin6->sin6_port = htons(ap.port);
  auto bytes = ap.addr.As16();
  std::memcpy(&sin6->sin6_addr, bytes.data(), bytes.size());
  if (const std::string& zone = ap.addr.Zone(); !zone.empty()) {
    // A zone names an interface, or gives its index in decimal.
    uint32_t index = ::if_nametoindex(zone.c_str());
    // if_nametoindex gives 0 for an unknown name, and only then is the zone read as a number. Zone
    // "7" becomes index 7, while "7x" fails because the digits must reach the end of the text.
    if (index == 0) {
      auto [end, ec] = std::from_chars(zone.data(), zone.data() + zone.size(), index);
      if (ec != std::errc() || end != zone.data() + zone.size()) {
        return Unexpected(Error(fmt::format("unknown zone {} of name server", zone)));
      }
    }
    sin6->sin6_scope_id = index;
  }
  out.len = sizeof(sockaddr_in6);
  return out;
}

}  // namespace corvane::checks::internal
