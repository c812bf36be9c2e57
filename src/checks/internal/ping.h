// One ICMP echo over the host's unprivileged ICMP datagram socket.
#pragma once

#include "base/error.h"
#include "base/ip.h"
#include "base/time.h"
#include "base/token.h"

namespace corvane::checks {

// Sends one echo request to `addr` (IPv4, or IPv4-mapped IPv6) and waits for the reply that
// carries its nonce, until `timeout` passes or `token` ends, whichever comes first. Returns
// the round-trip time. Fails with an error whose chain holds ErrUnsupported when the target
// is not IPv4 or the host refuses unprivileged ICMP.
[[nodiscard]] Expected<Duration> ping(const Token& token, const IpAddr& addr, Duration timeout);

}  // namespace corvane::checks
