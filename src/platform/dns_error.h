// The typed detail of a failed name lookup, found with As<DnsError>(err) anywhere in the
// chain. Resolvers and the HTTP client attach it so callers can tell a name that does not
// exist from a lookup that ran out of time.
#pragma once

#include <string>

namespace corvane::platform {

struct DnsError {
  std::string name;  // the name that was looked up
  bool is_not_found = false;
  bool is_timeout = false;
};

}  // namespace corvane::platform
