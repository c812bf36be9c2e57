/*
 * Copies the IPv4 and IPv6 addresses out of a getaddrinfo() list into values of their own, so the
 * caller can free the list right after; entries of other families are skipped.
 */
#include "platform/internal/host_lookup.h"

#include "platform/socket_headers.h"

#include <array>
#include <cstdint>
#include <cstring>

namespace corvane::platform::internal {

std::vector<IpAddr> addressesOf(const addrinfo* list) {
  std::vector<IpAddr> addrs;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      std::array<uint8_t, 4> b;
      // Already in network byte order, so the bytes are copied as they stand.
      std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr, 4);
      addrs.push_back(IpAddr::V4(b));
    } else if (ai->ai_family == AF_INET6) {
      std::array<uint8_t, 16> b;
      std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr, 16);
      addrs.push_back(IpAddr::V6(b));
    }
  }
  return addrs;
}

}  // namespace corvane::platform::internal
