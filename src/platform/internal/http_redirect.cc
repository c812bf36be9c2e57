/*
 * Turns a redirect reply into the next request, or decides that the reply is the answer. nextHop
 * first settles whether to follow at all, then checks the limit and the new URL, and last strips
 * what may not go along. Headers are copied from the previous hop but judged against the first
 * URL, so one that was dropped cannot come back.
 */
#include "platform/internal/http_redirect.h"

#include "platform/internal/http_head.h"
#include "platform/internal/url_parts.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace corvane::platform::internal {
namespace {

std::string lowered(std::string s) {
  std::ranges::transform(s, s.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

bool isBodyHeader(std::string_view name) {
  return isNamed(name, "content-type") || isNamed(name, "content-length") ||
         isNamed(name, "content-encoding");
}

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

Hop newHop(std::string method, std::string url, UrlParts parts, std::vector<HttpHeader> headers,
           std::string body) {
  // Must be built before `method` and `url` are moved from below.
  std::string what = fmt::format("{} {}", method, RedactURL(url));
  return Hop{std::move(method),  std::move(url),  std::move(parts),
             std::move(headers), std::move(body), std::move(what)};
}

// An address stands only for itself: "a.10.0.0.1" is a name, which a resolver may answer
// with any address.
bool mayCarryCredentials(const UrlParts& origin, const UrlParts& next) {
  // This also drops credentials when http moves up to https on the same host.
  if (origin.scheme != next.scheme || effectivePort(origin) != effectivePort(next)) return false;
  const std::string from = lowered(origin.host);
  const std::string to = lowered(next.host);
  // fe80::1 on eth0 and on eth1 can be different machines, so the zone must match too.
  if (from == to) return origin.zone == next.zone;
  if (isIpLiteral(origin)) return false;
  return to.size() > from.size() && to.ends_with(from) && to[to.size() - from.size() - 1] == '.';
}

Expected<std::optional<Hop>> nextHop(const Hop& hop, int status, const std::string& location,
                                     const UrlParts& origin, int redirects,
                                     const HttpClientOptions& options) {
  if (!options.follow_redirects || !isRedirect(status) || location.empty()) {
    return std::nullopt;
  }
  // A redirect the callback turns down is no error: the redirect response itself becomes the
  // answer.
  if (options.allow_redirect && !options.allow_redirect(location)) return std::nullopt;
  // With max_redirects at 3, the third redirect arrives with `redirects` at 2 and passes; a fourth
  // arrives with 3 and fails.
  if (redirects >= options.max_redirects) {
    return Unexpected(Error(fmt::format("{}: stopped after {} redirects", hop.what, redirects)));
  }
  auto parts = ParseUrl(location);
  if (!parts) return Unexpected(Wrap(parts.error(), hop.what));
  if (hop.parts.scheme == "https" && parts->scheme == "http") {
    return Unexpected(Error(fmt::format("{}: redirect to {} refused: it leaves https for http",
                                        hop.what, RedactURL(location))));
  }
  std::vector<HttpHeader> headers = hop.headers;
  if (!mayCarryCredentials(origin, *parts)) {
    std::erase_if(headers, [](const HttpHeader& h) { return isCredentialHeader(h.name); });
  }
  std::string method = hop.method;
  std::string body = hop.body;
  // A POST answered with 301, 302 or 303 goes on as a GET without its body or the headers
  // describing it; 307 and 308 repeat the request unchanged.
  if (status != 307 && status != 308 && method != "GET" && method != "HEAD") {
    method = "GET";
    body.clear();
    std::erase_if(headers, [](const HttpHeader& h) { return isBodyHeader(h.name); });
  }
  return newHop(std::move(method), location, std::move(*parts), std::move(headers),
                std::move(body));
}

}  // namespace corvane::platform::internal
