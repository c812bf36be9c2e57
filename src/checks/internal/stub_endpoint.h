// The name server's socket address that the stub resolver puts every connection on, made
// the same way on every host.
#pragma once

#include "base/error.h"
#include "base/ip.h"
#include "platform/socket_headers.h"

namespace corvane::checks::internal {

struct SockAddr {
  sockaddr_storage storage{};
  socklen_t len = 0;
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

// Fails, with a text fit to follow "lookup NAME on SERVER: ", for an address that is
// neither IPv4 nor IPv6 or a zone that names no interface.
[[nodiscard]] Expected<SockAddr> toSockAddr(const AddrPort& ap);

}  // namespace corvane::checks::internal
