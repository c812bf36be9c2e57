// The error for a code that the host's socket layer reported, as libraries pass it on
// (libcurl's CURLINFO_OS_ERRNO): an errno value on POSIX hosts, a WSA code on Windows.
#pragma once

#include "base/error.h"

#include <string_view>

namespace corvane::platform::internal {

[[nodiscard]] Error socketError(long code, std::string_view context);

}  // namespace corvane::platform::internal
