// One blocking lookup through the host's own resolver (getaddrinfo), with its failure put
// in the terms the checks classify by (DnsError); one implementation per host.
#pragma once

#include "base/ip.h"

#include <string>
#include <vector>

struct addrinfo;  // NOLINT(readability-identifier-naming): the C library's type

namespace corvane::platform::internal {

struct HostLookup {
  std::vector<IpAddr> addrs;
  bool failed = false;
  std::string reason;  // lower case, e.g. "no such host"
  bool not_found = false;
  bool timed_out = false;
};

// The IPv4 and IPv6 addresses of a getaddrinfo() result, in its order.
[[nodiscard]] std::vector<IpAddr> addressesOf(const addrinfo* list);

// Blocks for as long as the host's resolver takes; callers run it on a thread of its own.
HostLookup lookupWithHost(const std::string& host);

}  // namespace corvane::platform::internal
