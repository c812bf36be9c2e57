// The HTTP client's rule for the caller's credentials on a redirect, apart for its tests.
#pragma once

#include "platform/http_client.h"

namespace corvane::platform::internal {

// Whether "Authorization" and cookies meant for `origin`, the URL first asked, may go on to
// `next`: the same scheme and port (a missing port is the scheme's own), and the same host
// or one below it in the domain tree. An address literal stands only for itself.
[[nodiscard]] bool mayCarryCredentials(const UrlParts& origin, const UrlParts& next);

}  // namespace corvane::platform::internal
