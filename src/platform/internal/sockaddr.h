// What Socket does the same way on every host: converting between AddrPort and the
// system's socket addresses, and the errors for a closed socket and a passed deadline.
#pragma once

#include "base/error.h"
#include "base/ip.h"
#include "platform/socket_headers.h"

#include <curl/curl.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace corvane::platform::internal {

struct SockAddr {
  sockaddr_storage storage{};
  socklen_t len = 0;
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

// Zones are interface names ("eth0") or, as some tools print them, interface numbers;
// 0 when the zone is empty or names no interface.
[[nodiscard]] uint32_t zoneIndex(const std::string& zone);
// The interface's name, or its number when it has none.
[[nodiscard]] std::string zoneName(uint32_t index);

// `family` is the socket's (AF_INET or AF_INET6); an IPv4 socket takes IPv4-mapped IPv6
// addresses as the IPv4 address they carry.
[[nodiscard]] Expected<SockAddr> toSockAddr(const AddrPort& ap, int family, std::string_view op);
[[nodiscard]] AddrPort fromSockAddr(const sockaddr_storage& ss);

// The host's "address family not supported" error; one definition per platform.
[[nodiscard]] Error familyError(std::string_view context);
[[nodiscard]] Error closedError(std::string_view op);
[[nodiscard]] Error timeoutError(std::string_view op);

// Rewrites an IPv4-mapped IPv6 address in place to the IPv4 address it carries.
void unmapInPlace(curl_sockaddr* address);

}  // namespace corvane::platform::internal
