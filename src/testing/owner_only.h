// For tests of code that stores private files: whether a path is closed to everyone but
// its owner, in the host's own terms.
#pragma once

#include <string>

namespace corvane::testing {

// True when only the owner may use `path`: mode 0700 or 0600 on POSIX; on Windows an
// access list that lets in no one but the current user and the system account.
bool IsOwnerOnly(const std::string& path);

}  // namespace corvane::testing
