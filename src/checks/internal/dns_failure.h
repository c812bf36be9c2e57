// How the checks' resolvers report a failed lookup.
#pragma once

#include "base/error.h"
#include "platform/dns_error.h"

#include <optional>
#include <string>

namespace corvane::checks {

// An error carrying `detail`, which reports itself as a timeout exactly when the lookup
// timed out, so that IsTimeout() agrees with the flag.
[[nodiscard]] inline Error dnsFailure(std::string text, platform::DnsError detail,
                                      std::optional<Error> cause = {}) {
  bool timed_out = detail.is_timeout;
  return Error::WithDetail(std::move(text), std::move(detail), std::move(cause))
      .MarkTimeout(timed_out);
}

}  // namespace corvane::checks
