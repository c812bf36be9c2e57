// One ICMP echo: over the unprivileged ICMP datagram socket on Linux, through the system's
// ICMP service (IcmpSendEcho2) on Windows; both carry a random 16-byte nonce and accept only
// the reply that returns it.
#pragma once

#include "base/error.h"
#include "base/ip.h"
#include "base/time.h"
#include "base/token.h"

namespace corvane::checks {

// Sends one echo request to `addr` (IPv4, or IPv4-mapped IPv6) and waits for the reply that
// carries its nonce, until `timeout` passes or `token` ends, whichever comes first. Returns
// the round-trip time. Fails with an error whose chain holds ErrUnsupported when the target
// is not IPv4 or the host refuses unprivileged ICMP. The echo identifier is the process's
// on Linux (the kernel replaces it) and the service's own choice on Windows.
[[nodiscard]] Expected<Duration> ping(const Token& token, const IpAddr& addr, Duration timeout);

}  // namespace corvane::checks
