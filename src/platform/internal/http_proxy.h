// Which proxy a request goes through, decided by the HTTP client itself rather than by
// libcurl, so that the client knows which name it has to resolve (the proxy's or the
// server's) and so that no other variable (ALL_PROXY and the like) can reroute a request.
#pragma once

#include "platform/url.h"

#include <string>
#include <string_view>

namespace corvane::platform::internal {

// The variables that decide, as read from the environment at the time of the request.
struct ProxyEnv {
  std::string https_proxy;  // HTTPS_PROXY, else https_proxy
  std::string http_proxy;   // http_proxy only: the upper-case name may be set by a request
  std::string no_proxy;     // NO_PROXY, else no_proxy
};
[[nodiscard]] ProxyEnv proxyEnvNow();

// The proxy URL for a request to `target`, "" when it goes straight to the server: when no
// proxy is set for its scheme, when NO_PROXY exempts it, and always for a loopback host
// (IsLoopbackHost), which a proxy elsewhere cannot reach and which may be sent what must
// not leave the machine. A proxy given without a scheme is an http proxy.
[[nodiscard]] std::string proxyFor(const UrlParts& target, const ProxyEnv& env);

// Whether a NO_PROXY list exempts `host`: "*" exempts every host; any other entry (commas
// or blanks apart) exempts the same name or address and, for a name, every name below it
// in the domain tree. A leading "." or "*." on an entry and a final "." on either side are
// ignored, and names compare without regard to case.
[[nodiscard]] bool exemptFromProxy(std::string_view host, std::string_view no_proxy);

}  // namespace corvane::platform::internal
