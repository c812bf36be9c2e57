// The unprivileged ICMP datagram socket of Linux, opened the one way the one-shot probe and
// the echo engine both need it.
#pragma once

#include "base/error.h"
#include "platform/socket.h"

namespace corvane::checks {

// An IPv4 ICMP datagram socket bound to the wildcard address. A refusal (the user is outside
// net.ipv4.ping_group_range, or the kernel has no such sockets) fails with icmpUnavailable.
[[nodiscard]] Expected<platform::Socket> openICMPSocket();

// What a failed send means: refused for lack of permission (EPERM, EACCES) is
// icmpUnavailable, anything else stays as it is.
[[nodiscard]] Error sendFailure(Error err);

}  // namespace corvane::checks
