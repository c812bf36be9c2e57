// Name resolution for the DNS check: the operating system's own, and a stub resolver of the
// agent's own whose every connection goes to one given server. Both report a failed lookup
// as an error carrying DnsError (platform/dns_error.h), so the check's category comes from the
// resolver's flags and never from message text.
#pragma once

#include "base/error.h"
#include "base/ip.h"
#include "base/time.h"
#include "base/token.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::checks {

class Resolver {
 public:
  virtual ~Resolver() = default;
  // The IPv4 and IPv6 addresses of `host`, as answered. Ends early, with an error, when
  // `token` ends.
  [[nodiscard]] virtual Expected<std::vector<IpAddr>> LookupHost(const Token& token,
                                                                 std::string_view host) const = 0;
};

// The host's own resolution, as configured on the host.
std::unique_ptr<Resolver> NewSystemResolver();

// A stub resolver that sends every query to `server`, over UDP or TCP as the exchange
// needs, and never to any server of the host's configuration; no search domain is
// appended and no hosts file is read. `timeout` bounds each lookup as a whole.
std::unique_ptr<Resolver> NewStubResolver(const AddrPort& server, Duration timeout);

// The endpoint text of a name server: "a.b.c.d:53", or "[v6%zone]:53".
std::string serverEndpoint(const IpAddr& server);

// The stub resolver for `server` port 53.
std::unique_ptr<Resolver> resolverFor(const IpAddr& server, Duration timeout);

}  // namespace corvane::checks
