// The typed detail of a failed name lookup, found with As<DnsError>(err) anywhere in the
// chain. Resolvers and the HTTP client attach it so callers can tell a name that does not
// exist from a lookup that ran out of time.
#pragma once

#include "base/error.h"

#include <optional>
#include <string>

namespace corvane::platform {

struct DnsError {
  std::string name;  // the name that was looked up
  bool is_not_found = false;
  bool is_timeout = false;
};

// An error carrying `detail`, which reports itself as a timeout exactly when the lookup
// timed out, so that IsTimeout() agrees with the flag.
[[nodiscard]] inline Error DnsFailure(std::string text, DnsError detail,
                                      std::optional<Error> cause = {}) {
  bool timed_out = detail.is_timeout;
  return Error::WithDetail(std::move(text), std::move(detail), std::move(cause))
      .MarkTimeout(timed_out);
}

}  // namespace corvane::platform
