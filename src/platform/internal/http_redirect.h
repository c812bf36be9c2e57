// The HTTP client's redirect policy: which redirects it follows, as what request, and which
// of the caller's credentials go along.
#pragma once

#include "platform/http_client.h"
#include "platform/url.h"

#include <optional>
#include <string>
#include <vector>

namespace corvane::platform::internal {

// The request as it stands on one hop of a redirect chain.
struct Hop {
  std::string method;
  std::string url;
  UrlParts parts;
  std::vector<HttpHeader> headers;
  std::string body;
  std::string what;  // "GET https://host/path" for errors, a password hidden
};

// A hop with its `what` made from the method and the URL.
Hop newHop(std::string method, std::string url, UrlParts parts, std::vector<HttpHeader> headers,
           std::string body);

// Whether "Authorization" and cookies meant for `origin`, the URL first asked, may go on to
// `next`: the same scheme and port (a missing port is the scheme's own), and the same host
// or one below it in the domain tree. An address literal stands only for itself.
[[nodiscard]] bool mayCarryCredentials(const UrlParts& origin, const UrlParts& next);

// The hop after `hop` when the client follows the redirect its response asks for (`status`,
// and `location` made absolute); nothing when the response is the answer. `origin` is the
// URL first asked, `redirects` how many redirects were followed before. Credentials (Authorization, cookies) go only where mayCarryCredentials allows, and once
// dropped stay dropped; a redirect from https to plain http is refused outright, since
// whatever the request carries would then travel in clear text.
[[nodiscard]] Expected<std::optional<Hop>> nextHop(const Hop& hop, int status,
                                                   const std::string& location,
                                                   const UrlParts& origin, int redirects,
                                                   const HttpClientOptions& options);

}  // namespace corvane::platform::internal
