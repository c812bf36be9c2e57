// The host's own name resolution (getaddrinfo), as every other program on the host resolves:
// its configuration, hosts file, search suffixes and, on Windows, its resolution policies.
#pragma once

#include "base/error.h"
#include "base/ip.h"
#include "base/time.h"
#include "base/token.h"

#include <string_view>
#include <vector>

namespace corvane::platform {

// The IPv4 and IPv6 addresses of `host`, in the resolver's order. A failure carries a
// DnsError detail: not found for a name that does not exist, timeout for a resolver that
// did not answer in time or a token that ended by its deadline, neither for anything else
// (a server failure, a refusal, a name without address records). Returns as soon as
// `token` ends, whatever the host's resolver is still doing.
[[nodiscard]] Expected<std::vector<IpAddr>> LookupHost(const Token& token, std::string_view host);

// Does now what the first lookup of a process would otherwise do inside a measured one:
// the resolver reads its configuration and sets up its sources. Looks up "localhost",
// which a host answers from its own files, and waits at most `limit` for it.
void PrepareHostLookup(Duration limit);

}  // namespace corvane::platform
