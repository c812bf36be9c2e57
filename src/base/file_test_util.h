// What the file tests ask of the host that only the host's own terms can answer.
#pragma once

#include <string>

namespace corvane {

// True when only the owner may use `path`: mode 0700 or 0600 on POSIX, a protected access
// list granting the current user alone on Windows. Defined by file_<platform>_test.cc.
bool IsOwnerOnly(const std::string& path);

}  // namespace corvane
