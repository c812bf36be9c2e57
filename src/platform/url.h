// URLs as the HTTP client and its callers read them: the parts that callers check before
// fetching one, and the form in which one may be shown in errors and logs.
#pragma once

#include "base/error.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::platform {

// The parts of a URL that callers check before fetching it.
struct UrlParts {
  std::string scheme;  // lower case
  std::string host;    // without the brackets of an IPv6 literal and without the zone
  std::string zone;    // the zone of an IPv6 literal, if any
  std::optional<uint16_t> port;
};
// Reads an absolute URL of any scheme.
[[nodiscard]] Expected<UrlParts> ParseUrl(std::string_view url);

// `url` as it may be shown in errors and logs: a password in it is replaced by "xxxxx",
// also when the text is not a URL that parses (then everything from the first ':' after
// the scheme's "://", or the start, to the last '@').
std::string RedactURL(std::string_view url);

// Whether `host` (as in UrlParts, without brackets) names this machine's loopback alone:
// "localhost" in any letter case, an address of 127.0.0.0/8 (also IPv4-mapped) or ::1.
// Requests to it never leave the machine, so they go through no proxy.
[[nodiscard]] bool IsLoopbackHost(std::string_view host);

}  // namespace corvane::platform
