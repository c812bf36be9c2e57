// For tests of code that stores private files: whether a path is closed to everyone but
// its owner, in the host's own terms.
#pragma once

#include <string>

namespace corvane::testing {

// True when only the owner may use `path`: mode 0700 or 0600 on POSIX, a protected access
// list granting the current user alone on Windows.
bool IsOwnerOnly(const std::string& path);

}  // namespace corvane::testing
